/*
 * Loads zlib functions by name at run time and checks success and failure. One X-macro list is
 * handed to both the struct and the load macro, so members and looked-up names stay in step. An
 * absent library goes through the macro, absent functions through RuntimeLibrary directly.
 */
#include "platform/runtime_library.h"

#include <QTest>

#include <zlib.h>

using namespace lumora::platform;

namespace {

// Two functions of a library every Qt program has loaded, and one it lacks.
#define TEST_ZLIB_FUNCTIONS(X) \
  X(version, zlibVersion)      \
  X(crc, crc32)

struct Zlib {
  TEST_ZLIB_FUNCTIONS(LUMORA_RUNTIME_MEMBER)
};

}  // namespace

class TestRuntimeLibrary : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void loads_and_calls();
  void missing_library_or_function_is_named();
};

void TestRuntimeLibrary::loads_and_calls() {
  const auto zlib = LUMORA_RUNTIME_LOAD(Zlib, TEST_ZLIB_FUNCTIONS, QStringLiteral("libz.so.1"),
                                        QStringLiteral("the zlib library"));
  QVERIFY2(zlib.ok(), qPrintable(zlib.failure));
  // ZLIB_VERSION comes from the header this test was compiled with, so the loaded library must be
  // the very same version.
  QCOMPARE(QByteArray(zlib.api.version()), QByteArray(ZLIB_VERSION));
  const char text[] = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value for these nine digits. The length 9 leaves out
  // the terminating zero, which would change it.
  QCOMPARE(zlib.api.crc(0, reinterpret_cast<const Bytef*>(text), 9), 0xCBF43926UL);
}

// The reason names the library, and the first function it lacks; nothing
// half-loaded is handed out.
void TestRuntimeLibrary::missing_library_or_function_is_named() {
  const auto absent = LUMORA_RUNTIME_LOAD(Zlib, TEST_ZLIB_FUNCTIONS, QStringLiteral("libno-such-library.so.7"),
                                          QStringLiteral("the missing library (libno-such-library.so.7)"));
  QVERIFY(!absent.ok());
  QVERIFY2(absent.failure.startsWith("the missing library (libno-such-library.so.7) could not be loaded: "),
           qPrintable(absent.failure));
  QVERIFY(!absent.api.version && !absent.api.crc);

  RuntimeLibrary library(QStringLiteral("libz.so.1"), QStringLiteral("the zlib library"));
  QFunctionPointer found = nullptr;
  QFunctionPointer lacking = nullptr;
  library.resolve(found, "zlibVersion");
  library.resolve(lacking, "lumora_no_such_function");
  // The second miss must not replace the first: the error still names lumora_no_such_function.
  library.resolve(lacking, "lumora_nor_this_one");
  QVERIFY(found);
  QVERIFY(!lacking);
  QCOMPARE(library.error(), QStringLiteral("the zlib library is too old: it lacks lumora_no_such_function"));
}

QTEST_GUILESS_MAIN(TestRuntimeLibrary)
#include "test_runtime_library.moc"
