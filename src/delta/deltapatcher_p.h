#pragma once

// What the patcher's two halves share: applying archives (deltapatcher.cpp)
// and generating them (deltapatcher_generate.cpp).

#include <QDir>
#include <QString>

#include "delta/patchnames.h"

namespace DeltaPatcherDetail {

// The working folder of one archive beside the archives, and the folder in
// which the new files are assembled.
inline const QString kExtractFolder = QStringLiteral("delta_patch");
inline const QString kTmpSuffix = QStringLiteral("_tmp");
inline const QString kDeltaSuffix = QStringLiteral(".vcdiff");

inline QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

inline QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

inline QString lastComponent(const QString &path)
{
    return PatchNames::modNameOf(path);
}

} // namespace DeltaPatcherDetail
