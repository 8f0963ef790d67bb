// Conversions between the core's UTF-8 std::string texts and Qt's QString (desktop only).
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace tessel {

inline QString Q(std::string_view AText) {
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}
inline std::string S(const QString& AText) {
    return AText.toStdString();
}

}  // namespace tessel
