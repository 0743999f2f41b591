#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace lumora {

// The program's version, as the build states it.
QString app_version();

// What the command line asks for before anything else starts: with --version
// or --help it is the text to print and the program ends; otherwise nothing,
// and the arguments are left to Qt and the program.
std::optional<QString> command_line_answer(const QStringList& arguments);

}  // namespace lumora
