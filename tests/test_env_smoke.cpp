// Checks that each component of the test environment works on its own, so a
// broken environment is never mistaken for a broken feature.
#include "support/temp_home.h"

#include <QApplication>
#include <QWidget>
#include <QtTest>

#include <libsecret/secret.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

const SecretSchema* smoke_schema() {
  // Static, because callers keep using the returned pointer. DONT_MATCH_NAME makes lookups go by
  // the attributes alone, and the entry with a null name ends their list.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

}  // namespace

class EnvSmokeTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // A failure here makes Qt Test skip the other tests, so they never touch the user's own keyring,
  // sound or display.
  void initTestCase() { QVERIFY2(lumora::test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void secret_service_stores_and_reads() {
    GError* error = nullptr;
    // The attributes are passed as name and value pairs ended by nullptr; the lookup and the
    // clearing must repeat the same pairs to find this entry.
    const gboolean stored = secret_password_store_sync(smoke_schema(), SECRET_COLLECTION_DEFAULT, "smoke",
                                                       "smoke-secret", nullptr, &error, "service",
                                                       "lumora-smoke", "username", "entry", nullptr);
    QVERIFY2(stored && !error, error ? error->message : "store failed");
    gchar* value = secret_password_lookup_sync(smoke_schema(), nullptr, &error, "service", "lumora-smoke",
                                               "username", "entry", nullptr);
    QVERIFY2(value && !error, error ? error->message : "nothing found");
    QCOMPARE(QString::fromUtf8(value), QString("smoke-secret"));
    // The caller owns the returned string, and this libsecret function wipes the memory before
    // freeing it.
    secret_password_free(value);
    secret_password_clear_sync(smoke_schema(), nullptr, nullptr, "service", "lumora-smoke", "username", "entry",
                               nullptr);
  }

  void pulseaudio_tone_reaches_the_monitor() {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
    int err = 0;
    // Recording names the monitor source, while playback below uses the default sink; the tone
    // arrives only if that default is the sink being monitored.
    pa_simple* rec = pa_simple_new(nullptr, "lumora-smoke", PA_STREAM_RECORD, "lumora_null.monitor", "rec", &spec,
                                   nullptr, nullptr, &err);
    QVERIFY2(rec, pa_strerror(err));
    std::atomic<bool> stop{false};
    // Reading blocks until samples arrive, so the tone is played from a second thread.
    std::thread player([&] {
      int perr = 0;
      pa_simple* play =
          pa_simple_new(nullptr, "lumora-smoke", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr, &perr);
      if (!play) return;
      std::vector<float> block(480);
      long n = 0;
      while (!stop) {
        // The counter n runs on across blocks of 480 samples (30 ms), keeping the wave continuous.
        // Its peak of 0.5 lies well above the 0.2 looked for.
        for (float& s : block) s = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(n++) / 16000.0));
        if (pa_simple_write(play, block.data(), block.size() * sizeof(float), &perr) < 0) break;
      }
      pa_simple_free(play);
    });
    double peak = 0;
    std::vector<float> buf(480);
    for (int i = 0; i < 200 && peak < 0.2; ++i) {  // at most ~6 s of audio
      if (pa_simple_read(rec, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
      for (float s : buf) peak = std::max(peak, double(std::fabs(s)));
    }
    // The flag must be set before join(), or the player would loop on. The final check waits until
    // after it, since a failing QVERIFY2 returns at once and destroying a joinable thread ends the
    // program.
    stop = true;
    player.join();
    pa_simple_free(rec);
    QVERIFY2(peak > 0.2, qPrintable(QString("peak level %1").arg(peak)));
  }

  void x_server_maps_a_window() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    // xcb_connect() reports failure through a connection object in an error state, so the pointer
    // alone proves nothing.
    QVERIFY(c && !xcb_connection_has_error(c));
    xcb_disconnect(c);

    // Makes sure the window below really goes through the X server and not another Qt platform
    // plugin.
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    QWidget w;
    w.resize(200, 100);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
  }
};

QTEST_MAIN(EnvSmokeTest)
#include "test_env_smoke.moc"
