#pragma once

// Between the shared parsing of a global key's text (global_hotkey.cpp) and each platform's grab.

#include <QKeyCombination>
#include <QString>

namespace varnock::platform::hotkey_detail {

struct ParsedCombination {
  QKeyCombination chord;
  QString problem;  // empty when the chord can be a global key
};

bool is_function_key(int key);
bool is_modifier_key(int key);

// One chord, a key besides its modifiers that the platform can name, and a strong modifier unless
// it is a function key.
ParsedCombination parse(const QString& combination);

// Each platform's own: its name in messages, and whether it has a name for a Qt key.
extern const char* const KEY_SYSTEM;
bool platform_knows_key(int key, bool keypad);

}  // namespace varnock::platform::hotkey_detail
