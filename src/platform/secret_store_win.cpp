/*
 * Keeps the token as one generic credential that is read, written and deleted under a single
 * target name, built once in the constructor. Each operation widens that UTF-8 name to UTF-16 for
 * the system call and turns a failing error code into a sentence for the user. A credential that
 * does not exist is no failure: reading then gives neither value nor error, and removing succeeds.
 */
#include <windows.h>
// after windows.h, which it needs
#include <wincred.h>

#include <string>

#include "platform/app_identity.h"
#include "platform/secret_store.h"

namespace varnock {

namespace {

constexpr const wchar_t* TOKEN_COMMENT = L"Varnock device token";

std::wstring widen(const std::string& text) {
  // MultiByteToWideChar fails on a length of zero, so empty text returns early. Otherwise the
  // first call measures and the second converts; text that cannot be measured comes back empty.
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text itself, hence the pointer passed as a buffer and the LocalFree
  // below. Inserts are ignored because no arguments are given for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer) {
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    if (size > 0)
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size, nullptr, nullptr);
    // System messages end in a full stop and a line break, while unavailable() adds its own full
    // stop: "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string unavailable(DWORD code) {
  return "The Windows Credential Manager is not available: " + system_message(code) +
         ". The device token is kept only there, never in a file.";
}

}  // namespace

CredentialManagerStore::CredentialManagerStore(std::string entry)
    : target_(std::string(APP_ID) + "/" + entry) {}

SecretLookup CredentialManagerStore::get_device_token() {
  SecretLookup out;
  const std::wstring target = widen(target_);
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    // Read at once, since a later system call may overwrite the code.
    const DWORD code = GetLastError();
    if (code != ERROR_NOT_FOUND) out.error = unavailable(code);
    return out;
  }
  // The blob is counted bytes without a promised terminator, so its size is passed along.
  out.value =
      std::string(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
  // The copy above is the only one left once the system's buffer is wiped and freed.
  SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  CredFree(credential);
  return out;
}

SecretStatus CredentialManagerStore::set_device_token(const std::string& token) {
  if (token.size() > MAX_TOKEN_BYTES) {
    return {"The device token is " + std::to_string(token.size()) +
            " bytes long; the Windows Credential Manager holds at most " + std::to_string(MAX_TOKEN_BYTES) +
            "."};
  }
  std::wstring target = widen(target_);
  std::wstring comment = TOKEN_COMMENT;
  std::wstring user = L"Varnock";
  // The structure only points into target, comment, user and token, so all four must outlive the
  // CredWriteW call.
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.Comment = comment.data();
  credential.UserName = user.data();
  // Bytes as given: the token is UTF-8 text and comes back unchanged.
  credential.CredentialBlobSize = static_cast<DWORD>(token.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(token.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&credential, 0)) return {unavailable(GetLastError())};
  return {};
}

SecretStatus CredentialManagerStore::remove_device_token() {
  const std::wstring target = widen(target_);
  if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = GetLastError();
    if (code != ERROR_NOT_FOUND) return {unavailable(code)};
  }
  return {};
}

std::unique_ptr<SecretStore> make_platform_secret_store() {
  return std::make_unique<CredentialManagerStore>();
}

}  // namespace varnock
