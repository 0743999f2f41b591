#pragma once

#include <QProcess>
#include <QString>

namespace lumora::test {

// Starts a Lumora binary on the test X server with the given data home and
// working directory; true once the process runs.
bool start_app(QProcess& app, const QString& binary, const QString& data_home, const QString& cwd);

}  // namespace lumora::test
