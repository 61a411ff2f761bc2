#pragma once

#include <QString>

#ifdef Q_OS_WIN
// ProductVersion from the executable's own version resource, in its first translation; empty
// when it has none.
QString productVersionFromResource();
#endif
