// What every platform's global key shares: which texts name a usable combination.

#include <QKeySequence>

#include "platform/global_hotkey.h"
#include "platform/global_hotkey_keys.h"

namespace varnock::platform {

namespace hotkey_detail {

// Qt numbers F1 to F35 consecutively, so a range test covers them.
bool is_function_key(int key) {
  return key >= Qt::Key_F1 && key <= Qt::Key_F35;
}

bool is_modifier_key(int key) {
  return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
         key == Qt::Key_AltGr || key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_Hyper_L ||
         key == Qt::Key_Hyper_R || key == Qt::Key_CapsLock || key == Qt::Key_NumLock;
}

// The first failed check decides the message. A result holds either the chord with an empty
// problem, or an empty chord with the problem text.
ParsedCombination parse(const QString& combination) {
  const QKeySequence sequence = QKeySequence::fromString(combination.trimmed(), QKeySequence::PortableText);
  if (sequence.isEmpty()) return {{}, QString("\"%1\" is not a key combination").arg(combination)};
  // "Ctrl+K, Ctrl+C" counts two and is refused here, so sequence[0] below is the whole
  // combination.
  if (sequence.count() > 1)
    return {{}, QString("\"%1\" is a sequence of keys; a global key is one key with its modifiers").arg(combination)};
  const QKeyCombination chord = sequence[0];
  const int key = chord.key();
  if (key == 0 || key == Qt::Key_unknown) return {{}, QString("\"%1\" is not a key combination").arg(combination)};
  if (is_modifier_key(key)) return {{}, QString("\"%1\" needs a key besides its modifiers").arg(combination)};
  // Qt gives a keypad digit the same key code as the main row's digit, so the keypad flag is
  // passed separately.
  if (!platform_knows_key(key, chord.keyboardModifiers().testFlag(Qt::KeypadModifier)))
    return {{}, QString("\"%1\" has a key %2 has no name for").arg(combination, KEY_SYSTEM)};
  const Qt::KeyboardModifiers mods = chord.keyboardModifiers();
  // Shift and the keypad flag do not count as strong: "Shift+A" is refused below, while "Ctrl+A"
  // and "Shift+F5" pass.
  const bool strong = mods.testAnyFlags(Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (!strong && !is_function_key(key))
    return {{},
            QString("\"%1\" would take the key from every program: add Ctrl, Alt or Super").arg(combination)};
  return {chord, {}};
}

}  // namespace hotkey_detail

// Blank text returns before parse, which would report it as not a key combination.
QString check_global_combination(const QString& combination) {
  if (combination.trimmed().isEmpty()) return {};
  return hotkey_detail::parse(combination).problem;
}

}  // namespace varnock::platform
