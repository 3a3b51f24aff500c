#pragma once

// Conversions between the libraries' UTF-8 text and Qt's strings.

#include <QString>
#include <filesystem>
#include <string>
#include <string_view>

namespace varnock {

inline QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string utf8(const QString& text) {
  return text.toUtf8().toStdString();
}

inline QString qpath(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

}  // namespace varnock
