#include "modules/core/command_line.h"

#include "modules/core/config.h"

#include <QCommandLineParser>

namespace lumora {

QString app_version() { return QStringLiteral(LUMORA_VERSION); }

std::optional<QString> command_line_answer(const QStringList& arguments) {
  QCommandLineParser parser;
  // Qt's own options are single-dash words (-platform, -reverse); read as
  // bundles of letters they could pass for -v or -h.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(
      QStringLiteral("Lumora, a desktop assistant for live conversations such as job interviews and meetings."));
  // Not addHelpOption(): its --help-all would need Qt's own parsing, which only
  // runs with an application object.
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Displays this help on options and environment variables."));
  parser.addOption(help);
  const QCommandLineOption version = parser.addVersionOption();
  // Options unknown here (Qt's own among them) are not an error: the
  // application object takes what it knows.
  parser.parse(arguments);

  if (parser.isSet(help)) {
    QString text = parser.helpText();
    text.replace(QStringLiteral("<executable_name>"), QStringLiteral("lumora"));
    text += QStringLiteral(
                "\nEnvironment:\n"
                "  LUMORA_HOME         The data home. When set and not empty it is used as it\n"
                "                      stands.\n"
                "  LUMORA_SERVER_API   Base URL of the Lumora service (built in: %1).\n"
                "  LUMORA_WEBSITE_URL  Base URL of the companion website used for sign-in\n"
                "                      (built in: %2).\n")
                .arg(QStringLiteral(LUMORA_DEFAULT_SERVER_API), QStringLiteral(LUMORA_DEFAULT_WEBSITE_URL));
    return text;
  }
  if (parser.isSet(version)) return APP_NAME + QLatin1Char(' ') + app_version() + QLatin1Char('\n');
  return std::nullopt;
}

}  // namespace lumora
