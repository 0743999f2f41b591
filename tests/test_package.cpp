// Packs this build tree into the Debian package with CPack, the way
// scripts/package does for a Release build, unpacks it and checks what a user
// gets from installing it.
#include "support/app_process.h"
#include "support/documents.h"
#include "support/temp_home.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QLibrary>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Tests a Debian package built once for the whole run. initTestCase packs it into a temporary
// directory, unpacks it beside the archive and leaves the two paths in deb_ and root_, so it has
// to succeed before another slot means anything. The slots then read the unpacked tree through
// unpacked(), query the archive's control fields with dpkg-deb, or start the unpacked program
// itself. External commands go through run(), which hands back exit status and output as a Run;
// the long-running window test drives a QProcess directly instead.
struct Run {
  int status = -1;
  QByteArray out;
  QByteArray err;
};

// Blocks until the program ends and never throws or fails the test itself. A status of -1 covers a
// program that did not start, ran past 240 seconds or crashed; callers that compare with 0 need no
// other check. After a timeout the QProcess destructor kills the child, so nothing is left
// running.
Run run(const QString& program, const QStringList& args,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(), const QString& cwd = {}) {
  QProcess p;
  p.setProcessEnvironment(env);
  if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
  p.start(program, args);
  Run r;
  if (!p.waitForStarted() || !p.waitForFinished(240000)) {
    r.err = "did not start or finish: " + program.toUtf8();
    return r;
  }
  // exitCode() means nothing after a crash, so a crash is turned into -1 here instead of passing
  // on a value that might be 0.
  r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAllStandardOutput();
  r.err = p.readAllStandardError();
  return r;
}

// Every file the package installs, with the pixel size of the PNG icons.
QList<QPair<QString, int>> expected_files() {
  // Paths are relative to the package root without a leading slash, because nothing_else compares
  // them with relativeFilePath() results. A size of 0 means that contents does not open the file
  // as an image.
  QList<QPair<QString, int>> files = {
      {"usr/bin/lumora", 0},
      {"usr/share/applications/lumora.desktop", 0},
      {"usr/share/icons/hicolor/scalable/apps/lumora.svg", 0},
      {"usr/share/metainfo/lumora.metainfo.xml", 0},
      {"usr/share/doc/lumora/README.md", 0},
      {"usr/" LUMORA_MODULE_INSTALL_DIR "/lumora_pdf_text.so", 0},
  };
  // One arg() call fills both %1 marks: 48 gives usr/share/icons/hicolor/48x48/apps/lumora.png,
  // with 48 kept for the pixel check.
  for (int size : {16, 32, 48, 64, 128, 256}) {
    files.append({QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/lumora.png").arg(size), size});
  }
  return files;
}

// The package names of a Depends field, alternatives included.
QStringList dependency_names(const QString& field) {
  QStringList names;
  // Commas separate dependencies and bars separate alternatives; both are split alike. "libfoo1
  // (>= 2.0) | libbar1, libbaz3" gives libfoo1, libbar1 and libbaz3.
  for (const QString& alternative : field.split(QRegularExpression(QStringLiteral("[,|]")))) {
    // Trimming has to come first: the part after a comma starts with a space, and the first
    // space-separated section would then be empty. Taking that section drops a version condition
    // such as "(>= 2.0)".
    names << alternative.trimmed().section(QLatin1Char(' '), 0, 0);
  }
  return names;
}

}  // namespace

class PackageTest : public QObject {
  Q_OBJECT

 private:
  // Holds the archive, the unpacked tree and the sample PDF; all of them are deleted with the test
  // object.
  QTemporaryDir work_;
  QString deb_;
  QString root_;

  // Takes a path without a leading slash, as listed in expected_files().
  QString unpacked(const QString& relative) const { return root_ + QLatin1Char('/') + relative; }

  // Returns the value of the first line that starts with the key and "=", or an empty string when
  // there is none. The "=" is part of the match, so "Name" does not pick up a translated
  // "Name[de]=" line. For "Exec=lumora" the key has 4 characters and the value starts at 5. Groups
  // are not told apart.
  QString desktop_value(const QString& key) const {
    const QString text = QString::fromUtf8(lumora::test::read_file(unpacked("usr/share/applications/lumora.desktop")));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
      if (line.startsWith(key + QLatin1Char('='))) return line.mid(key.size() + 1);
    }
    return {};
  }

  // Visible top-level windows of a process, as X window ids.
  static QStringList visible_windows(qint64 pid) {
    // The tool prints one id per line, and the empty piece after the last newline is skipped. No
    // window therefore means an empty list, which the window test polls on; the exit status is not
    // needed.
    const Run r = run(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", QString::number(pid)});
    return QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

 private Q_SLOTS:
  // QtTest calls this before the other slots and runs none of them if a check here fails.
  void initTestCase() {
    QVERIFY2(lumora::test::in_test_env(), "run inside tests/support/test-env (scripts/test)");
    // Looking for the tools first names the missing one, where a later slot would only show a
    // failed command.
    for (const char* tool :
         {"dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate", "appstreamcli", "xdotool", "xprop"}) {
      QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
               qPrintable(QStringLiteral("%1 is missing (scripts/setup installs it)").arg(tool)));
    }
    QVERIFY(work_.isValid());

    const QString out = work_.filePath("out");
    // -B sends the output to the temporary directory, so the listing below sees only what this run
    // packed and the build tree gets no archive.
    const Run packed =
        run(QStringLiteral(LUMORA_CPACK), {"--config", LUMORA_TEST_BINARY_DIR "/CPackConfig.cmake", "-B", out});
    QVERIFY2(packed.status == 0, packed.out + packed.err);
    const QStringList debs = QDir(out).entryList({"*.deb"}, QDir::Files);
    // Exactly one archive is required because first() below would otherwise pick one of several at
    // random, or read an empty list.
    QCOMPARE(debs.size(), 1);
    deb_ = QDir(out).filePath(debs.first());
    // The closing underscore pins the whole version: a project version of 1.2 does not accept
    // lumora_1.2.1_amd64.deb.
    QVERIFY2(debs.first().startsWith("lumora_" LUMORA_PROJECT_VERSION "_"), qPrintable(debs.first()));

    root_ = work_.filePath("root");
    // -x only extracts the file tree. It needs no root rights, resolves no dependencies and runs
    // no maintainer scripts, so the system stays as it was.
    const Run extracted = run(QStringLiteral("dpkg-deb"), {"-x", deb_, root_});
    QVERIFY2(extracted.status == 0, extracted.err);
  }

  void contents_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("png_size");
    for (const auto& [path, size] : expected_files()) QTest::newRow(qPrintable(path)) << path << size;
  }

  void contents() {
    QFETCH(QString, path);
    QFETCH(int, png_size);
    const QFileInfo file(unpacked(path));
    QVERIFY2(file.isFile(), qPrintable(path));
    QVERIFY(file.size() > 0);
    if (path.startsWith("usr/bin/")) QVERIFY(file.isExecutable());
    // An image that cannot be decoded is null and has size 0x0, so a damaged icon fails here as
    // well as one of the wrong size.
    if (png_size > 0) QCOMPARE(QImage(file.filePath()).size(), QSize(png_size, png_size));
  }

  // Nothing beyond the list: no stand-in service, no tools, no autostart entry.
  void nothing_else() {
    // The counterpart of contents: that slot finds each expected file in the tree, this one finds
    // each file of the tree in the list. A newly installed file has to be added to
    // expected_files() or this fails.
    QStringList expected;
    for (const auto& entry : expected_files()) expected << entry.first;
    // Hidden is needed for dot files, which the iterator would otherwise pass over. Only files are
    // reported, so an empty directory goes unnoticed.
    QDirIterator it(root_, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = QDir(root_).relativeFilePath(it.next());
      QVERIFY2(expected.contains(path), qPrintable(QStringLiteral("unexpected file %1").arg(path)));
    }
  }

  void validators_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("file");
    QTest::newRow("desktop entry") << "desktop-file-validate" << QStringList{}
                                   << "usr/share/applications/lumora.desktop";
    // --no-net stops appstreamcli from checking the URLs in the file, so the result does not
    // depend on a network connection.
    QTest::newRow("metainfo") << "appstreamcli" << QStringList{"validate", "--no-net"}
                              << "usr/share/metainfo/lumora.metainfo.xml";
  }

  void validators() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, file);
    // The options come first and the file last; appending changes only the copy fetched for this
    // row.
    const Run r = run(program, args << unpacked(file));
    // Both streams go into the message, since the two validators need not report on the same one.
    QVERIFY2(r.status == 0, r.out + r.err);
  }

  void desktop_entry_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("type") << "Type"
                          << "Application";
    QTest::newRow("name") << "Name"
                          << "Lumora";
    QTest::newRow("comment") << "Comment"
                             << "Live transcripts and suggested answers for interviews and meetings";
    QTest::newRow("exec") << "Exec"
                          << "lumora";
    QTest::newRow("icon") << "Icon"
                          << "lumora";
    QTest::newRow("categories") << "Categories"
                                << "Utility;Office;";
    // window_opens_with_empty_data_home reads this same key and compares it with the class of the
    // real windows, so the value and the program have to change together.
    QTest::newRow("window class") << "StartupWMClass"
                                  << "Lumora";
  }

  void desktop_entry() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    QCOMPARE(desktop_value(key), value);
  }

  void control_fields_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::newRow("name") << "Package"
                          << "lumora";
    QTest::newRow("version") << "Version" << LUMORA_PROJECT_VERSION;
    QTest::newRow("maintainer") << "Maintainer" << LUMORA_PACKAGE_MAINTAINER;
  }

  void control_fields() {
    QFETCH(QString, field);
    QFETCH(QString, value);
    // With a single field named, dpkg-deb prints just its value and a newline, which trimmed()
    // removes. If the command fails, the output is empty and the comparison fails too.
    const Run r = run(QStringLiteral("dpkg-deb"), {"-f", deb_, field});
    QCOMPARE(QString::fromUtf8(r.out).trimmed(), value);
  }

  // Every library the program or its module links or loads.
  void dependencies_data() {
    QTest::addColumn<QString>("package");
    // A library that the program or the module starts to use needs a row here; the slot checks for
    // presence only and does not object to further dependencies.
    for (const char* name : {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6svg6", "libcurl4", "libportaudio2",
                             "libpulse0", "libsecret-1-0", "libpoppler-cpp0v5", "libzip4", "libasound2"}) {
      QTest::newRow(name) << name;
    }
  }

  void dependencies() {
    QFETCH(QString, package);
    const Run r = run(QStringLiteral("dpkg-deb"), {"-f", deb_, "Depends"});
    // Whole names are compared, so libcurl4 is not satisfied by a longer name such as
    // libcurl4-openssl-dev. A name offered only as an alternative does count.
    QVERIFY2(dependency_names(QString::fromUtf8(r.out)).contains(package), r.out);
  }

  // The PDF reader that the program loads on first use is in the package,
  // where the program looks for it, and reads a PDF.
  void pdf_reader_module_reads_a_pdf() {
    const QDir bin(unpacked("usr/bin"));
    // Follows the relative path from the directory of the program, as opposed to the install path.
    // cleanPath() folds the ".." steps, so usr/bin/../lib/x becomes usr/lib/x and can be compared
    // as text.
    const QString path =
        QDir::cleanPath(bin.filePath(QStringLiteral(LUMORA_MODULE_DIR_FROM_BIN "/lumora_pdf_text.so")));
    // Ties the two build settings together: where the module is installed and where it is looked
    // up from usr/bin must be the same place.
    QCOMPARE(path, QDir::cleanPath(unpacked("usr/" LUMORA_MODULE_INSTALL_DIR "/lumora_pdf_text.so")));
    QLibrary module(path);
    // Loads the module into the test process, which also fails when a library it links to cannot
    // be found.
    QVERIFY2(module.load(), qPrintable(module.errorString()));
    using Text = int (*)(const char*, char**, char**);
    using Free = void (*)(char*);
    // resolve() returns an untyped address, so these signatures must match the module's exported
    // functions by hand; the compiler cannot check them. A missing symbol gives null, which the
    // check below catches before the call.
    const auto text = reinterpret_cast<Text>(module.resolve("lumora_pdf_text"));
    // The module's strings go back to the module's own release function. The local name hides the
    // C free() in this slot.
    const auto free = reinterpret_cast<Free>(module.resolve("lumora_pdf_free"));
    QVERIFY(text && free);
    const QString pdf = work_.filePath("cv.pdf");
    QVERIFY(lumora::test::write_file(pdf, lumora::test::make_pdf({"Page one", "Page two"})));
    char* out = nullptr;
    char* error = nullptr;
    // Returns 0 and hands the text over through out, with the pages joined by a newline.
    QCOMPARE(text(QFile::encodeName(pdf).constData(), &out, &error), 0);
    QCOMPARE(QString::fromUtf8(out), QStringLiteral("Page one\nPage two"));
    free(out);
    // The failing call returns 1 and hands its message over through error; out was already
    // released above and is not read again.
    QCOMPARE(text(QFile::encodeName(work_.filePath("missing.pdf")).constData(), &out, &error), 1);
    QCOMPARE(QString::fromUtf8(error), QStringLiteral("cannot open the PDF document"));
    free(error);
  }

  // --version and --help print and end before the data home, the log or the
  // display are touched: no X display is offered, and nothing appears on disk.
  void answers_without_data_home_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("expected");
    // The newline is part of the expected text, so the version must end the line: with 1.2.3 an
    // output of 1.2.31 does not match.
    const QStringList version{"Lumora " LUMORA_PROJECT_VERSION "\n"};
    const QStringList help{"--version", "--help", "LUMORA_HOME", "LUMORA_SERVER_API", "LUMORA_WEBSITE_URL"};
    QTest::newRow("--version") << QStringList{"--version"} << version;
    QTest::newRow("-v") << QStringList{"-v"} << version;
    QTest::newRow("--help") << QStringList{"--help"} << help;
    QTest::newRow("-h") << QStringList{"-h"} << help;
    // The flag has to be recognised even behind a Qt option that takes an argument of its own.
    QTest::newRow("after a Qt option") << QStringList{"-platform", "xcb", "--version"} << version;
  }

  void answers_without_data_home() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, expected);
    QTemporaryDir scratch;
    // This directory is deliberately not created, so finding it afterwards shows that the program
    // made it. The other two must exist beforehand and are checked for staying empty.
    const QString data_home = scratch.filePath("data-home");
    const QString user_home = scratch.filePath("user-home");
    const QString cwd = scratch.filePath("cwd");
    QVERIFY(QDir().mkpath(user_home) && QDir().mkpath(cwd));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LUMORA_HOME", data_home);
    env.insert("HOME", user_home);
    // With xcb selected and DISPLAY removed, creating the GUI application would abort the program,
    // and run() would report that as a nonzero status.
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DISPLAY");

    const Run r = run(unpacked("usr/bin/lumora"), args, env, cwd);
    QVERIFY2(r.status == 0, r.err);
    for (const QString& piece : expected) QVERIFY2(QString::fromUtf8(r.out).contains(piece), r.out);
    QVERIFY(!QFileInfo::exists(data_home));
    // Hidden is added because traces in a home directory are often dot entries such as .config,
    // which isEmpty() does not count by default.
    QVERIFY(QDir(user_home).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QVERIFY(QDir(cwd).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
  }

  // The installed program starts with an empty data home; its windows carry
  // the class the desktop entry names and the application icon.
  void window_opens_with_empty_data_home() {
    QTemporaryDir data_home;
    QTemporaryDir cwd;
    // Declared after the two directories and so destroyed before them: if a check returns early,
    // the program is killed first and its folders are removed afterwards.
    QProcess app;
    QVERIFY(lumora::test::start_app(app, unpacked("usr/bin/lumora"), data_home.path(), cwd.path()));

    QStringList windows;
    // The macro evaluates the whole expression again on each try, assignment included, so windows
    // ends up with the ids from the first try that found some.
    QTRY_VERIFY_WITH_TIMEOUT(!(windows = visible_windows(app.processId())).isEmpty(), 30000);
    const QString window_class = desktop_value(QStringLiteral("StartupWMClass"));
    for (const QString& window : windows) {
      const Run wm_class = run(QStringLiteral("xprop"), {"-id", window, "WM_CLASS"});
      // xprop prints the instance name and then the class, as in WM_CLASS(STRING) = "lumora",
      // "Lumora". Matching the end with the comma and both quotes tests the class and not the
      // instance.
      QVERIFY2(wm_class.out.trimmed().endsWith(", \"" + window_class.toUtf8() + '"'), wm_class.out);
      // The icon property starts with the width and height of its first image.
      const Run icon =
          run(QStringLiteral("xprop"), {"-id", window, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"});
      // -notype leaves out the type and 32c prints plain numbers, so an icon gives "_NET_WM_ICON =
      // 64, 64, " and its pixels; a window without one has no numbers there. The message is cut to
      // 200 bytes because the pixel list is very long.
      QVERIFY2(QRegularExpression(QStringLiteral("^_NET_WM_ICON = \\d+, \\d+, "))
                   .match(QString::fromUtf8(icon.out))
                   .hasMatch(),
               icon.out.left(200));
    }
    QVERIFY(QFileInfo(data_home.filePath("logs/app.log")).isFile());

    // On Linux this sends SIGTERM. The program has to turn it into an orderly quit, because ending
    // by the signal itself would be reported as a crash exit.
    app.terminate();
    QVERIFY(app.waitForFinished(20000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
  }
};

// The test needs only a core application: the windows belong to the child process, and QImage
// works without a GUI application.
QTEST_GUILESS_MAIN(PackageTest)
#include "test_package.moc"
