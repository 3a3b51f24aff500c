/*
 * Answers every read and change from one in-memory value, but first returns the failure text if
 * one is set, so a failed change alters neither the value nor the change count.
 */
#include "platform/secret_store.h"

namespace varnock {

SecretLookup MemorySecretStore::get_device_token() {
  if (!unavailable_error_.empty()) return {std::nullopt, unavailable_error_};
  return {value_, {}};
}

SecretStatus MemorySecretStore::set_device_token(const std::string& token) {
  if (!unavailable_error_.empty()) return {unavailable_error_};
  value_ = token;
  ++changes_;
  return {};
}

SecretStatus MemorySecretStore::remove_device_token() {
  if (!unavailable_error_.empty()) return {unavailable_error_};
  value_.reset();
  // Counts even when nothing was stored.
  ++changes_;
  return {};
}

void MemorySecretStore::make_unavailable(std::string error) {
  unavailable_error_ = std::move(error);
}

}  // namespace varnock
