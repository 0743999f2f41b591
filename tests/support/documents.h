#pragma once

#include <QByteArray>
#include <QStringList>

namespace lumora::test {

// A PDF whose pages hold the given lines of text (Latin-1).
QByteArray make_pdf(const QStringList& pages);

}  // namespace lumora::test
