#include "modules/chat/chat_view.h"
#include "modules/look/icons.h"
#include "modules/look/theme.h"
#include "support/ui_probe.h"

#include <QBackingStore>
#include <QClipboard>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QtTest>

using namespace lumora;

static const bool offscreen_platform = qputenv("QT_QPA_PLATFORM", "offscreen");

namespace lumora {
// Reads the view's private counters.
class ChatViewTestAccess {
 public:
  static int renders(const ChatView& v) { return v.renders_; }
  static bool flushing(const ChatView& v) { return v.flush_timer_.isActive(); }
  static QTimer& flush_timer(ChatView& v) { return v.flush_timer_; }
  static bool thinking(const ChatView& v) { return v.thinking_timer_.isActive(); }
  static bool sticky(const ChatView& v) { return v.stick_to_bottom_; }
  static double max_lag_ms(const ChatView& v) { return v.max_lag_ms_; }
  static bool restyling(const ChatView& v) { return v.restyle_timer_.isActive(); }
  // The bubbles made ahead for the next ones, once made.
  static QList<QWidget*> spare_rows(const ChatView& v) {
    QList<QWidget*> rows;
    for (const auto& spare : v.spare_bubbles_) {
      if (spare.bubble) rows << spare.bubble->container.data();
    }
    return rows;
  }
  // Every render then looks this much more expensive than it was.
  static void add_cost(ChatView& v, double ms) { v.extra_cost_ms_ = ms; }
  static void set_new_segment_cost(ChatView& v, double ms) { v.new_segment_ms_ = ms; }
  // One tick of the flush timer.
  static void tick(ChatView& v) { v.flush_pending(); }
  // A frame for every pending bubble, whatever the gaps say.
  static void flush(ChatView& v) {
    QList<BubblePtr> due;
    for (const BubblePtr& b : v.bubbles_) {
      if (b->pending) due.append(b);
    }
    v.flush_bubbles(due);
  }
};
}  // namespace lumora

using Access = ChatViewTestAccess;

namespace {

bool visible_action(const BubblePtr& b, const char* key) {
  QToolButton* button = b->action_buttons.value(QString::fromLatin1(key));
  return button && !button->isHidden();
}

QStringList action_keys(const BubblePtr& b) {
  QStringList keys;
  if (!b->actions_layout) return keys;
  for (int i = 0; i < b->actions_layout->count(); ++i) {
    QWidget* w = b->actions_layout->itemAt(i)->widget();
    if (!w) continue;
    for (auto it = b->action_buttons.cbegin(); it != b->action_buttons.cend(); ++it) {
      if (it.value() == w) keys << it.key();
    }
  }
  return keys;
}

// What a bubble shows: each segment's kind and source, in order.
QList<Segment> shown(const BubblePtr& b) {
  QList<Segment> out;
  for (qsizetype i = 0; i < b->segments.size(); ++i) {
    if (auto* code = qobject_cast<CodeSegment*>(b->segments[i].data())) {
      out.append({QStringLiteral("code"), code->language(), code->code()});
    } else if (auto* text = qobject_cast<TextSegment*>(b->segments[i].data())) {
      out.append({QStringLiteral("text"), QString(), text->raw()});
    }
  }
  return out;
}

// An answer with prose, a fenced block and text beyond the Basic Multilingual
// Plane, different for every n.
QString answer(int n) {
  QString md;
  for (int i = 0; i < 3; ++i) {
    md += QStringLiteral("Answer %1, part %2: **bold**, `code`, Grüße 😀 and more words to wrap.\n\n").arg(n).arg(i);
  }
  md += QStringLiteral("```python\nprint(%1)\nreturn 'ü'\n```\nAfter the block %1.").arg(n);
  return md;
}

// Counts paint events of a widget and its children.
struct PaintCounter : QObject {
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
  void watch(QWidget* w) {
    w->installEventFilter(this);
    for (QWidget* child : w->findChildren<QWidget*>()) child->installEventFilter(this);
  }
};

// Counts the events that mean a widget was moved and styled again.
struct RestyleCounter : QObject {
  int restyles = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::ParentChange || e->type() == QEvent::StyleChange) ++restyles;
    return false;
  }
};

struct ShowCounter : QObject {
  int shows = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Show) ++shows;
    return false;
  }
};

bool right_aligned(const BubblePtr& b) {
  auto* row = b->container->layout();
  return row->itemAt(0)->spacerItem() != nullptr && row->itemAt(1)->widget() == b->card;
}

// Shows the view at the given size over the dark surface, as the main window
// paints it; false when it never came on screen.
bool show_on_dark(ChatView& view, int width, int height) {
  view.set_backdrop(surface_color(QStringLiteral("dark"), 1.0));
  view.resize(width, height);
  view.show();
  return QTest::qWaitForWindowExposed(&view);
}

// Waits until the view has drawn all it was given and stands at its bottom
// with something above to scroll back to; false when it does not.
bool settled_at_bottom(ChatView& view) {
  QScrollBar* bar = view.verticalScrollBar();
  const bool settled = QTest::qWaitFor([&] {
    return !Access::flushing(view) && !Access::restyling(view) && bar->maximum() > 0 && bar->value() == bar->maximum();
  });
  QCoreApplication::processEvents();
  return settled;
}

}  // namespace

class TestChatView : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

  QString image(const QString& name) {
    const QString path = dir_.filePath(name);
    QImage img(200, 100, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    img.save(path);
    return path;
  }

 private Q_SLOTS:
  void kinds_data() {
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("is_user");
    QTest::newRow("Me") << "Me"
                        << "user" << true;
    QTest::newRow("you") << "you"
                         << "user" << true;
    QTest::newRow("USER") << "USER"
                          << "user" << true;
    QTest::newRow("Error") << "Error"
                           << "error" << false;
    QTest::newRow("Interviewer") << "Interviewer"
                                 << "ai" << false;
    QTest::newRow("Lumora") << "Lumora"
                            << "ai" << false;
    QTest::newRow("me with a blank") << "me "
                                     << "ai" << false;
  }
  void kinds() {
    QFETCH(QString, sender);
    QFETCH(QString, kind);
    QFETCH(bool, is_user);
    ChatView view;
    view.resize(600, 500);
    view.show();
    BubblePtr b = view.add_bubble(sender, QStringLiteral("Some text"));
    QCOMPARE(b->kind, kind);
    QCOMPARE(b->is_user, is_user);
    QCOMPARE(b->card->property("kind").toString(), kind);
    QCOMPARE(b->role_label->text(), sender);
    QCOMPARE(right_aligned(b), is_user);
    const int usable = view.usable_width();
    QCOMPARE(usable, view.viewport()->width() - 32);
    if (is_user) {
      QCOMPARE(b->card->maximumWidth(), static_cast<int>(0.82 * usable));
    } else {
      QCOMPARE(b->card->minimumWidth(), usable);
      QCOMPARE(b->card->maximumWidth(), usable);
    }
    QVERIFY(!b->thinking_label);
    QCOMPARE(b->segment_kinds, QStringList{QStringLiteral("text")});
  }

  void bubble_looks() {
    ChatView view(QStringLiteral("dark"), nullptr, 0.8);
    BubblePtr err = view.add_bubble(QStringLiteral("Error"), QStringLiteral("Could not send"));
    QVERIFY(!err->actions_layout);
    QVERIFY(err->action_buttons.isEmpty());
    BubblePtr me = view.add_bubble(QStringLiteral("Me"), QStringLiteral("hi"));
    BubblePtr ai = view.add_bubble(QStringLiteral("Lumora"), QStringLiteral("hello\n```py\nx = 1\n```\n"));
    QCOMPARE(err->card->property("kind").toString(), QStringLiteral("error"));
    QCOMPARE(me->card->property("kind").toString(), QStringLiteral("user"));
    QCOMPARE(ai->card->property("kind").toString(), QStringLiteral("ai"));
    // One sheet on the chat styles every bubble by its kind; no part of a
    // bubble carries a sheet of its own.
    const auto sheet_has = [&view](const QString& selector, const QString& value) {
      const QString sheet = view.style_sheet();
      const qsizetype at = sheet.indexOf(selector + QStringLiteral(" {"));
      return at >= 0 && sheet.mid(at, sheet.indexOf(QLatin1Char('}'), at) - at).contains(value);
    };
    QVERIFY(sheet_has(QStringLiteral("QFrame#bubble"), hex_to_rgba(PALETTE_DARK.ai_bubble, 0.8)));
    QVERIFY(sheet_has(QStringLiteral("QFrame#bubble[kind=\"error\"]"), hex_to_rgba(PALETTE_DARK.error, 0.8)));
    QVERIFY(sheet_has(QStringLiteral("QFrame#bubble[kind=\"error\"] QLabel#bubble_role"), QStringLiteral("#ffffff")));
    QVERIFY(sheet_has(QStringLiteral("QFrame#bubble[kind=\"user\"]"), hex_to_rgba(PALETTE_DARK.user_bubble, 0.8)));
    QVERIFY(sheet_has(QStringLiteral("QFrame#bubble[kind=\"user\"] QLabel#bubble_role"), PALETTE_DARK.user_role));
    QVERIFY(sheet_has(QStringLiteral("QFrame#code_seg"), PALETTE_DARK.code_bg));
    for (const BubblePtr& b : {err, me, ai}) {
      for (QWidget* w : b->card->findChildren<QWidget*>()) {
        QVERIFY2(w->styleSheet().isEmpty(), w->metaObject()->className());
      }
      QVERIFY(b->card->styleSheet().isEmpty());
    }
    view.set_theme(QStringLiteral("light"));
    view.set_ui_alpha(0.1);
    QCOMPARE(view.ui_alpha(), 0.3);
    QVERIFY(sheet_has(QStringLiteral("QFrame#bubble[kind=\"user\"]"), hex_to_rgba(PALETTE_LIGHT.user_bubble, 0.3)));
    QVERIFY(sheet_has(QStringLiteral("QFrame#bubble[kind=\"error\"]"), hex_to_rgba(PALETTE_LIGHT.error, 0.3)));
    QVERIFY(sheet_has(QStringLiteral("QFrame#code_seg"), PALETTE_LIGHT.code_bg));
    // The sheet reaches the bubbles: the user's card is painted in its colour.
    view.resize(600, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QImage shot = me->card->grab().toImage();
    const QColor seen = shot.pixelColor(shot.width() - 4, shot.height() / 2);
    const QImage shot_ai_image = ai->card->grab().toImage();
    const QColor shot_ai = shot_ai_image.pixelColor(shot_ai_image.width() - 4, shot_ai_image.height() / 2);
    QVERIFY2(seen != shot_ai, qPrintable(seen.name() + " " + shot_ai.name()));
    // The card paints that colour itself: its edges are filled, its corners rounded off.
    QCOMPARE(shot.pixelColor(0, shot.height() / 2), seen);
    QCOMPARE(shot.pixelColor(shot.width() / 2, shot.height() - 1), seen);
    QVERIFY(shot.pixelColor(0, 0) != seen);
    QVERIFY(shot.pixelColor(shot.width() - 1, shot.height() - 1) != seen);
    // And the code blocks: dark in the light theme too, in a fixed-pitch face.
    auto* code = ai->card->findChild<CodeSegment*>();
    QVERIFY(code);
    const QImage code_shot = code->grab().toImage();
    QCOMPARE(code_shot.pixelColor(code_shot.width() - 4, code_shot.height() / 2).name(), PALETTE_LIGHT.code_bg);
    QVERIFY(QFontInfo(code->body()->font()).fixedPitch());
    // Whatever part of it is repainted, the card's own paint is exactly its
    // rounded outline filled: the edges and the middle are filled plainly, so
    // a strip must meet the rounded corners without a seam. Given the colour
    // the column paints behind it, the card paints that too, wherever its
    // outline leaves it showing, and what it copies in as one colour is what
    // blending its own over that colour would give, in either image format a
    // window paints into.
    const QColor backdrops[] = {QColor(), surface_color(QStringLiteral("light"), 0.3),
                                surface_color(QStringLiteral("dark"), 0.92), QColor(20, 24, 31)};
    for (const QColor& backdrop : backdrops) {
      view.set_backdrop(backdrop);
      for (const BubblePtr& b : {ai, err}) {
        QCOMPARE(b->card->testAttribute(Qt::WA_OpaquePaintEvent), backdrop.isValid());
        for (const QSize size : {b->card->size(), QSize(32, 40)}) {
          b->card->setFixedSize(size);
          const QRect r(QPoint(), size);
          const QRegion parts[] = {
              r,
              QRect(0, r.height() - 16, r.width(), 16),  // the bottom edge, as growth repaints it
              QRect(r.width() - 9, 0, 9, r.height()),    // a strip down the right side
              QRegion(3, 2, r.width() / 2, 11) + QRect(0, r.height() / 2, r.width(), 3),
          };
          for (const QImage::Format format : {QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB32}) {
            for (const QRegion& part : parts) {
              // Whatever was there before.
              QImage drawn(size, format);
              drawn.fill(QColor(200, 30, 90));
              QImage outline = drawn;
              b->card->render(&drawn, part.boundingRect().topLeft(), part, QWidget::RenderFlags());
              {
                QPainter p(&outline);
                p.setClipRegion(part);
                if (backdrop.isValid()) {
                  p.setCompositionMode(QPainter::CompositionMode_Source);
                  p.fillRect(r, backdrop);
                  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
                }
                p.setRenderHint(QPainter::Antialiasing);
                QPainterPath path;
                path.addRoundedRect(QRectF(r), 14, 14);
                p.fillPath(path, b->card->palette().brush(QPalette::Window));
              }
              QCOMPARE(drawn, outline);
            }
          }
        }
      }
    }
    // A card made while the column has its colour stays opaque once styled.
    BubblePtr later = view.add_bubble(QStringLiteral("Lumora"), QStringLiteral("later"));
    QCoreApplication::processEvents();
    QVERIFY(later->card->isVisible());
    QVERIFY(later->card->testAttribute(Qt::WA_OpaquePaintEvent));
  }

  void actions_data() {
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("with_cancel");
    QTest::addColumn<bool>("with_regenerate");
    QTest::addColumn<bool>("with_edit");
    QTest::addColumn<bool>("streaming");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("visible");
    QTest::addColumn<bool>("thinking");
    QTest::newRow("finished ai reply") << "Interviewer"
                                       << "text" << false << false << false << false << QStringList{"copy"}
                                       << QStringList{"copy"} << false;
    QTest::newRow("empty ai, not streaming")
        << "Lumora"
        << "" << false << false << false << false << QStringList{"copy"} << QStringList{"copy"} << true;
    QTest::newRow("streaming reply") << "Lumora"
                                     << "" << true << true << false << true
                                     << QStringList{"copy", "regenerate", "cancel"} << QStringList{"cancel"} << true;
    QTest::newRow("user with edit") << "You"
                                    << "question" << false << false << true << false << QStringList{"edit"}
                                    << QStringList{"edit"} << false;
    QTest::newRow("user never streams") << "You"
                                        << "q" << true << false << true << true << QStringList{"edit", "cancel"}
                                        << QStringList{"edit"} << false;
    QTest::newRow("plain user") << "Me"
                                << "q" << false << false << false << false << QStringList{} << QStringList{} << false;
  }
  void actions() {
    QFETCH(QString, sender);
    QFETCH(QString, message);
    QFETCH(bool, with_cancel);
    QFETCH(bool, with_regenerate);
    QFETCH(bool, with_edit);
    QFETCH(bool, streaming);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, visible);
    QFETCH(bool, thinking);
    ChatView view;
    int cancelled = 0, regenerated = 0, edited = 0;
    ChatView::Callback on_cancel, on_regenerate, on_edit;
    if (with_cancel) on_cancel = [&] { ++cancelled; };
    if (with_regenerate) on_regenerate = [&] { ++regenerated; };
    if (with_edit) on_edit = [&] { ++edited; };
    BubblePtr b = view.add_bubble(
        sender, message,
        {.on_cancel = on_cancel, .on_regenerate = on_regenerate, .on_edit = on_edit, .streaming = streaming});
    QCOMPARE(action_keys(b), keys);
    QCOMPARE(bool(b->actions_layout), !keys.isEmpty());
    QStringList shown;
    for (const QString& k : keys) {
      if (visible_action(b, qPrintable(k))) shown << k;
    }
    QCOMPARE(shown, visible);
    QCOMPARE(bool(b->thinking_label), thinking);
    if (with_cancel && b->action_buttons.contains(QStringLiteral("cancel"))) {
      b->action_buttons[QStringLiteral("cancel")]->click();
      QCOMPARE(cancelled, 1);
    }
    if (with_edit) {
      b->action_buttons[QStringLiteral("edit")]->click();
      QCOMPARE(edited, 1);
    }
    // Finalizing swaps stop for copy and regenerate.
    view.finalize(b);
    QVERIFY(!b->streaming);
    if (keys.contains(QStringLiteral("cancel"))) QVERIFY(!visible_action(b, "cancel"));
    if (keys.contains(QStringLiteral("copy"))) QVERIFY(visible_action(b, "copy"));
    if (keys.contains(QStringLiteral("regenerate"))) {
      QVERIFY(visible_action(b, "regenerate"));
      b->action_buttons[QStringLiteral("regenerate")]->click();
      QCOMPARE(regenerated, 1);
    }
  }

  void copy_reply() {
    ChatView view;
    const QString md = QStringLiteral("Use this:\n```sh\nls -la\n```\n");
    BubblePtr b = view.add_bubble(QStringLiteral("Lumora"), md);
    QToolButton* copy = b->action_buttons.value(QStringLiteral("copy"));
    const qint64 copy_icon = copy->icon().cacheKey();
    copy->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), md);
    QCOMPARE(copy->icon().cacheKey(), icon(QStringLiteral("check"), QStringLiteral("#a3be8c"), 16).cacheKey());
    QTRY_COMPARE_WITH_TIMEOUT(copy->icon().cacheKey(), copy_icon, 3000);
  }

  // The scroll bars keep their size between frames, yet follow a change of
  // style at once, and the view's width follows them.
  void scroll_bars_follow_their_style() {
    ChatView view;
    view.resize(420, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QString sheet = view.styleSheet();
    for (int width : {8, 14, 8}) {
      view.setStyleSheet(sheet + QStringLiteral(" QScrollBar:vertical { width: %1px; margin: 0px; }").arg(width));
      QCOMPARE(view.verticalScrollBar()->sizeHint().width(), width);
      QTRY_COMPARE(view.viewport()->width(), view.width() - width);
    }
  }

  // The always-shown vertical bar shows a handle only when there is something
  // to scroll.
  void scroll_handle_only_with_something_to_scroll() {
    qApp->setStyleSheet(app_stylesheet(QStringLiteral("dark"), 1.0));
    ChatView view;
    view.set_backdrop(QColor(QStringLiteral("#1e2230")));
    view.resize(420, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QColor handle(palette(QStringLiteral("dark")).border);
    const auto handle_pixels = [&] {
      const QImage image = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
      QScrollBar* scroll = view.verticalScrollBar();
      const QRect bar(scroll->mapTo(&view, QPoint(0, 0)), scroll->size());
      return test::count_near(image, handle, 12, bar);
    };
    QCOMPARE(handle_pixels(), 0);
    for (int i = 0; i < 12; ++i) view.add_bubble(QStringLiteral("Lumora"), QStringLiteral("Line %1").arg(i));
    QTRY_VERIFY(view.verticalScrollBar()->maximum() > 0);
    QTRY_VERIFY(handle_pixels() >= 150);
    view.clear();
    QTRY_COMPARE(view.verticalScrollBar()->maximum(), 0);
    QTRY_COMPARE(handle_pixels(), 0);
    qApp->setStyleSheet(QString());
  }

  // An action button keeps what the style drew; it must still show every
  // change of its look: hover, a new icon, another theme.
  void action_buttons_show_every_change_of_look() {
    ChatView view;
    view.resize(480, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    BubblePtr b = view.add_bubble(QStringLiteral("Lumora"), QStringLiteral("Done."));
    QToolButton* copy = b->action_buttons.value(QStringLiteral("copy"));
    QTRY_VERIFY(copy->isVisible());
    const QImage plain = copy->grab().toImage();
    QCOMPARE(copy->grab().toImage(), plain);

    // Buttons that look alike share a drawing, and nothing more than that.
    BubblePtr other = view.add_bubble(QStringLiteral("Lumora"), QStringLiteral("Also done."));
    QToolButton* other_copy = other->action_buttons.value(QStringLiteral("copy"));
    QTRY_VERIFY(other_copy->isVisible());
    QCOMPARE(other_copy->grab().toImage(), plain);

    copy->setAttribute(Qt::WA_UnderMouse, true);
    const QImage hovered = copy->grab().toImage();
    QVERIFY(hovered != plain);
    QCOMPARE(other_copy->grab().toImage(), plain);
    copy->setAttribute(Qt::WA_UnderMouse, false);
    QCOMPARE(copy->grab().toImage(), plain);

    copy->click();
    QVERIFY(copy->grab().toImage() != plain);
    QCOMPARE(other_copy->grab().toImage(), plain);
    QTRY_COMPARE_WITH_TIMEOUT(copy->grab().toImage(), plain, 3000);

    // Another view in the other theme at the same time: each shows its own.
    ChatView light(QStringLiteral("light"));
    light.resize(480, 400);
    light.show();
    BubblePtr lit = light.add_bubble(QStringLiteral("Lumora"), QStringLiteral("Done."));
    QToolButton* lit_copy = lit->action_buttons.value(QStringLiteral("copy"));
    QTRY_VERIFY(lit_copy->isVisible());
    const QImage light_look = lit_copy->grab().toImage();
    QVERIFY(light_look != plain);
    BubblePtr again = view.add_bubble(QStringLiteral("Lumora"), QStringLiteral("Once more."));
    QToolButton* again_copy = again->action_buttons.value(QStringLiteral("copy"));
    QTRY_VERIFY(again_copy->isVisible());
    QCOMPARE(again_copy->grab().toImage(), plain);

    view.set_theme(QStringLiteral("light"));
    QTRY_VERIFY(copy->grab().toImage() != plain);
    QTRY_COMPARE(copy->grab().toImage(), light_look);
    QCOMPARE(other_copy->grab().toImage(), light_look);
  }

  void usable_width_floor() {
    ChatView view;
    view.resize(532 + view.verticalScrollBar()->sizeHint().width(), 400);
    view.show();
    QTRY_COMPARE(view.viewport()->width(), 532);
    BubblePtr me = view.add_bubble(QStringLiteral("me"), QStringLiteral("hello"));
    QCOMPARE(view.usable_width(), 500);
    QCOMPARE(me->card->maximumWidth(), 410);
    // A short message makes a narrow bubble on the right.
    QTRY_VERIFY(me->card->width() > 0 && me->card->width() < 200);
    QTRY_COMPARE(me->card->geometry().right(), 500 - 1);
    // The same when the answer's first words come in the turn that made both.
    BubblePtr asked = view.add_bubble(QStringLiteral("me"), QStringLiteral("hello"));
    BubblePtr answer = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    view.append_text(answer, QStringLiteral("Hi"));
    QTRY_VERIFY(asked->card->width() > 0 && asked->card->width() < 200);
    QTRY_COMPARE(asked->card->geometry().right(), 500 - 1);
    BubblePtr ai = view.add_bubble(QStringLiteral("Lumora"), QStringLiteral("hello"));
    // Narrow views still lay bubbles out at 320 px; a resize restyles after a pause.
    view.resize(200, 400);
    QTRY_COMPARE(ai->card->maximumWidth(), 320);
    QCOMPARE(ai->card->minimumWidth(), 320);
    QCOMPARE(me->card->maximumWidth(), 262);
  }

  void thumbnails() {
    ChatView view;
    QStringList paths;
    for (int i = 0; i < 4; ++i) paths << image(QStringLiteral("shot%1.png").arg(i));
    paths << dir_.filePath(QStringLiteral("notes.pdf")) << dir_.filePath(QStringLiteral("missing.png"));
    paths << image(QStringLiteral("seventh.png"));
    BubblePtr b = view.add_bubble(QStringLiteral("You"), QStringLiteral("look"), {.attachments = paths});
    QVERIFY(b->attachments_widget);
    const QList<QLabel*> thumbs = b->attachments_widget->findChildren<QLabel*>(QStringLiteral("thumbnail"));
    QCOMPARE(thumbs.size(), 6);
    for (int i = 0; i < 4; ++i) {
      QVERIFY(!thumbs[i]->pixmap().isNull());
      QCOMPARE(thumbs[i]->pixmap().size(), QSize(72, 36));
    }
    for (int i = 4; i < 6; ++i) {
      QCOMPARE(thumbs[i]->text(), QStringLiteral("📎"));
      QCOMPARE(thumbs[i]->size(), QSize(72, 72));
    }
    auto* more = b->attachments_widget->findChild<QLabel*>(QStringLiteral("thumbnail_more"));
    QVERIFY(more);
    QCOMPARE(more->text(), QStringLiteral("+1"));
    BubblePtr none = view.add_bubble(QStringLiteral("You"), QStringLiteral("no pictures"));
    QVERIFY(!none->attachments_widget);
  }

  void streaming_reuses_widgets() {
    ChatView view;
    view.show();
    BubblePtr b = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    view.append_text(b, QStringLiteral("Here is the fix:\n"));
    QTRY_VERIFY(!Access::flushing(view));
    QCOMPARE(b->segment_kinds, QStringList{"text"});
    QPointer<QWidget> prose = b->segments[0];

    view.append_text(b, QStringLiteral("```cpp\nint x = 1;"));
    QTRY_COMPARE(b->segment_kinds, (QStringList{"text", "code"}));
    QCOMPARE(b->segments[0], prose);
    QPointer<QWidget> block = b->segments[1];
    QCOMPARE(qobject_cast<CodeSegment*>(block.data())->code(), QStringLiteral("int x = 1;"));

    view.append_text(b, QStringLiteral("\n```\nThat is all."));
    QTRY_COMPARE(b->segment_kinds, (QStringList{"text", "code", "text"}));
    QCOMPARE(b->segments[0], prose);
    QCOMPARE(b->segments[1], block);
    QCOMPARE(qobject_cast<CodeSegment*>(block.data())->code(), QStringLiteral("int x = 1;\n"));
    QCOMPARE(qobject_cast<TextSegment*>(b->segments[2].data())->raw(), QStringLiteral("\nThat is all."));
    QCOMPARE(b->segments_layout->count(), 3);

    // A rewrite that changes the kinds from the start replaces every widget.
    view.replace_text(b, QStringLiteral("```\nonly code\n```"));
    QCOMPARE(b->segment_kinds, QStringList{"code"});
    QTRY_VERIFY(prose.isNull());
    QVERIFY(block.isNull());
    QCOMPARE(b->segments_layout->count(), 1);
  }

  void chunks_coalesce_into_one_render() {
    ChatView view;
    BubblePtr b = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    QVERIFY(b->thinking_label);
    QVERIFY(Access::thinking(view));
    QPointer<QLabel> indicator = b->thinking_label;
    const int before = Access::renders(view);
    view.append_text(b, QString());
    QVERIFY(b->thinking_label);  // an empty chunk changes nothing
    view.append_text(b, QStringLiteral("chunk 0 "));
    // The indicator goes, and the first words are drawn, at once.
    QVERIFY(!b->thinking_label);
    QVERIFY(indicator->isHidden());
    QCOMPARE(Access::renders(view), before + 1);
    // What follows shares one render.
    for (int i = 1; i < 10; ++i) view.append_text(b, QStringLiteral("chunk %1 ").arg(i));
    QVERIFY(b->pending);
    QTRY_VERIFY(!Access::flushing(view));
    QCOMPARE(Access::renders(view), before + 2);
    QVERIFY(!b->pending);
    QVERIFY(qobject_cast<TextSegment*>(b->segments[0].data())->raw().endsWith(QStringLiteral("chunk 9 ")));
    QTRY_VERIFY(indicator.isNull());
    // The indicator timer notices that nobody waits any more.
    QTRY_VERIFY(!Access::thinking(view));

    // finalize renders pending text at once.
    view.append_text(b, QStringLiteral("tail"));
    view.finalize(b);
    QCOMPARE(Access::renders(view), before + 3);
    QVERIFY(!Access::flushing(view));
    QVERIFY(qobject_cast<TextSegment*>(b->segments[0].data())->raw().endsWith(QStringLiteral("tail")));
  }

  // An answer stopped or failed before its first piece stops waiting once it
  // is finalised; the indicator timer runs only while another bubble waits.
  void finalize_before_any_text_ends_the_wait() {
    ChatView view;
    BubblePtr a = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    BubblePtr b = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    QPointer<QLabel> indicator = a->thinking_label;
    QPointer<TextSegment> unused = a->spare_text;
    view.finalize(a);
    QVERIFY(!a->thinking_label);
    QVERIFY(indicator->isHidden());
    QTRY_VERIFY(unused.isNull());
    QVERIFY(visible_action(a, "copy"));
    QVERIFY(Access::thinking(view));
    view.finalize(b);
    QVERIFY(!b->thinking_label);
    QVERIFY(!Access::thinking(view));
    QTRY_VERIFY(indicator.isNull());
  }

  // Every script of the spoken languages, and emoji, reach a font that has
  // their glyphs: nothing is drawn as an empty box.
  void every_script_has_glyphs_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("Chinese") << QStringLiteral("你好，世界");
    QTest::newRow("Japanese") << QStringLiteral("こんにちは、カタカナと漢字");
    QTest::newRow("Korean") << QStringLiteral("안녕하세요");
    QTest::newRow("Arabic") << QStringLiteral("مرحبا بالعالم");
    QTest::newRow("Urdu") << QStringLiteral("خوش آمدید");
    QTest::newRow("Hindi") << QStringLiteral("नमस्ते दुनिया");
    QTest::newRow("Bengali") << QStringLiteral("নমস্কার");
    QTest::newRow("Russian") << QStringLiteral("Привет, мир");
    QTest::newRow("Vietnamese") << QStringLiteral("Tiếng Việt");
    QTest::newRow("emoji") << QStringLiteral("👍 😀 🎉");
  }
  void every_script_has_glyphs() {
    QFETCH(QString, text);
    qApp->setStyleSheet(app_stylesheet(QStringLiteral("dark"), 1.0));
    ChatView view;
    view.resize(500, 300);
    view.show();
    view.add_bubble(QStringLiteral("Lumora"), text);
    auto* piece = view.findChild<MarkdownPiece*>();
    QVERIFY(piece);
    piece->ensurePolished();
    QTextLayout layout(text, piece->font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    int glyphs = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) {
      const QString font = run.rawFont().isValid() ? run.rawFont().familyName() : QStringLiteral("no font");
      for (const quint32 glyph : run.glyphIndexes()) {
        QVERIFY2(glyph != 0, qPrintable(font));
        ++glyphs;
      }
    }
    QVERIFY(glyphs > 0);
    qApp->setStyleSheet(QString());
  }

  void waiting_bubbles_share_the_indicator() {
    ChatView view;
    BubblePtr a = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    BubblePtr b = view.add_bubble(QStringLiteral("Interviewer"), QString(), {.on_cancel = [] {}, .streaming = true});
    QCOMPARE(a->thinking_label->text(), QStringLiteral("· · ·"));
    QStringList seen;
    for (int tick = 0; tick < 4; ++tick) {
      const QString previous = a->thinking_label->text();
      QTRY_VERIFY(a->thinking_label->text() != previous);
      QCOMPARE(b->thinking_label->text(), a->thinking_label->text());
      seen << a->thinking_label->text();
    }
    // The phase starts at 0, so the first tick shows frame 1.
    QCOMPARE(seen, (QStringList{"· · ", "· · ·", " · ·", "·   "}));
  }

  void stick_to_bottom() {
    ChatView view;
    view.resize(420, 300);
    view.show();
    for (int i = 0; i < 12; ++i) view.add_bubble(QStringLiteral("Interviewer"), QStringLiteral("Question %1").arg(i));
    QScrollBar* bar = view.verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 200);
    QTRY_COMPARE(bar->value(), bar->maximum());
    BubblePtr b = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    QTRY_COMPARE(bar->value(), bar->maximum());

    // Streaming follows the text while at the bottom.
    view.append_text(b, QStringLiteral("line\n\nline\n\nline\n\nline\n\nline\n\nline"));
    QTRY_VERIFY(!Access::flushing(view));
    // The scroll the new bubble deferred to the next turn of the event loop
    // has run, as it has long before any user could scroll.
    QCoreApplication::processEvents();
    QTRY_COMPARE(bar->value(), bar->maximum());

    // Within 6 px of the bottom still counts as the bottom.
    bar->setValue(bar->maximum() - 6);
    QVERIFY(Access::sticky(view));
    bar->setValue(bar->maximum() - 7);
    QVERIFY(!Access::sticky(view));

    // Scrolled up: flushes leave the view where the user put it.
    bar->setValue(bar->maximum() - 120);
    const int parked = bar->value();
    view.append_text(b, QStringLiteral("\n\nmore\n\nmore\n\nmore"));
    QTRY_VERIFY(!Access::flushing(view));
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), parked);
    // Finalizing brings it back down.
    view.finalize(b);
    QTRY_COMPARE(bar->value(), bar->maximum());

    // So does a new bubble.
    bar->setValue(0);
    view.add_bubble(QStringLiteral("You"), QStringLiteral("next"));
    QTRY_COMPARE(bar->value(), bar->maximum());
    QVERIFY(bar->maximum() > 0);
  }

  // Streaming paints only what changed and scrolls by moving drawn pixels;
  // what is on screen must still be exactly what a full repaint draws: text,
  // growing cards and code blocks, their corners, and the backdrop.
  void streamed_frames_match_a_full_repaint() {
    // Opaque colours: this platform's windows have no alpha channel to blend
    // into, and the backdrop's exact colour is checked on its own below.
    qApp->setStyleSheet(app_stylesheet(QStringLiteral("dark"), 1.0));
    QWidget window;
    window.setObjectName(QStringLiteral("main_surface"));
    window.setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new ChatView(QStringLiteral("dark"), &window, 1.0);
    view->set_backdrop(surface_color(QStringLiteral("dark"), 1.0));
    layout->addWidget(view);
    window.resize(520, 420);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view->add_bubble(QStringLiteral("You"), QStringLiteral("How would you design it?"));
    BubblePtr b = view->add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});

    QString answer;
    for (int i = 0; i < 4; ++i) {
      answer +=
          QStringLiteral("Paragraph %1 walks through the **design** with `code` and a [link](https://example.org). ")
              .arg(i)
              .repeated(3) +
          QStringLiteral("\n\n- a point\n- another point\n\n```cpp\nint x = %1;\nint y = x * 2;\n```\n\n").arg(i);
    }
    // What has been painted so far: the window's backing store itself.
    const auto on_screen = [&] {
      QPaintDevice* device = window.backingStore()->paintDevice();
      return device->devType() == QInternal::Image ? static_cast<QImage*>(device)->copy() : QImage();
    };
    const auto matches_full_repaint = [&](const char* when) {
      QTRY_VERIFY(!b->pending);
      QImage shown;
      QImage full;
      QRect differs;
      QString first;
      // A layout or paint still posted is let in first; stale pixels stay stale.
      for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0) QTest::qWait(50);
        QCoreApplication::processEvents();
        shown = on_screen();
        QVERIFY(!shown.isNull());
        // Everything drawn afresh, into an image of its own.
        full = window.grab().toImage().convertToFormat(shown.format());
        differs = QRect();
        first.clear();
        for (int y = 0; y < shown.height(); ++y) {
          for (int x = 0; x < shown.width(); ++x) {
            if (shown.pixel(x, y) == full.pixel(x, y)) continue;
            if (first.isEmpty()) {
              first = QStringLiteral(" first at %1,%2: %3 shown, %4 drawn afresh")
                          .arg(x)
                          .arg(y)
                          .arg(shown.pixel(x, y), 8, 16, QLatin1Char('0'))
                          .arg(full.pixel(x, y), 8, 16, QLatin1Char('0'));
            }
            differs |= QRect(x, y, 1, 1);
          }
        }
        if (differs.isNull()) break;
      }
      if (!differs.isNull()) {
        shown.save(QDir::temp().filePath(QStringLiteral("chat_shown.png")));
        full.save(QDir::temp().filePath(QStringLiteral("chat_full.png")));
      }
      QVERIFY2(differs.isNull(), qPrintable(QStringLiteral("%1: pixels differ in %2,%3 %4x%5;%6")
                                                .arg(QString::fromLatin1(when))
                                                .arg(differs.x())
                                                .arg(differs.y())
                                                .arg(differs.width())
                                                .arg(differs.height())
                                                .arg(first)));
    };
    QScrollBar* bar = view->verticalScrollBar();
    view->append_text(b, QStringLiteral("Start"));
    QTRY_VERIFY(!b->pending);
    window.repaint();
    view->append_text(b, QStringLiteral(" more"));
    matches_full_repaint("one word more");
    if (QTest::currentTestFailed()) return;
    for (qsizetype i = 0; i < answer.size(); i += 9) {
      view->append_text(b, answer.mid(i, 9));
      QTRY_VERIFY(!b->pending);
      if (i % 180 == 0) matches_full_repaint("while following the bottom");
      if (QTest::currentTestFailed()) return;
    }
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    // Scrolled up, text keeps arriving below the view.
    bar->setValue(bar->maximum() / 2);
    for (int i = 0; i < 20; ++i) view->append_text(b, QStringLiteral("more words "));
    matches_full_repaint("scrolled up");
    if (QTest::currentTestFailed()) return;
    bar->setValue(bar->maximum());
    view->append_text(b, QStringLiteral("\n\nThe end."));
    view->finalize(b);
    QTRY_COMPARE(bar->value(), bar->maximum());
    matches_full_repaint("after the end");
    if (QTest::currentTestFailed()) return;
    // Narrower and wider windows lay every bubble out again.
    window.resize(420, 380);
    QTest::qWait(2 * ChatView::RESTYLE_DELAY_MS);
    matches_full_repaint("narrower");
    if (QTest::currentTestFailed()) return;
    window.resize(640, 460);
    QTest::qWait(2 * ChatView::RESTYLE_DELAY_MS);
    matches_full_repaint("wider");
    qApp->setStyleSheet(QString());
  }

  // Streamed text repaints its changed lines and the new bottom: not the
  // lines above them, and not the pieces before the one that grows, also
  // when a new piece starts.
  void growing_text_repaints_only_what_changed() {
    ChatView view;
    view.resize(700, 1000);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    BubblePtr b = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    struct Paints : QObject {
      QHash<QObject*, QRegion> painted;
      bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && qobject_cast<MarkdownPiece*>(o)) {
          painted[o] += static_cast<QPaintEvent*>(e)->region();
        }
        return false;
      }
    } paints;
    qApp->installEventFilter(&paints);

    QString answer;
    for (int p = 0; p < 4; ++p) {
      answer += QStringLiteral("Paragraph %1 says a few **plain** things about the design, ").arg(p).repeated(7) +
                QStringLiteral("\n\n");
    }
    const auto pieces = [&] {
      auto* text = qobject_cast<TextSegment*>(b->segments.value(0).data());
      return text ? text->pieces() : QList<MarkdownPiece*>();
    };
    int new_pieces = 0;
    int grown_lines = 0;
    for (qsizetype i = 0; i < answer.size(); i += 23) {
      const QList<MarkdownPiece*> before = pieces();
      const int last_height = before.isEmpty() ? 0 : before.last()->height();
      paints.painted.clear();
      view.append_text(b, answer.mid(i, 23));
      Access::flush(view);
      // What the frame left for later counts as well.
      QCoreApplication::processEvents();
      const QList<MarkdownPiece*> now = pieces();
      QVERIFY(!now.isEmpty());
      for (qsizetype k = 0; k + 2 < now.size(); ++k) {
        QVERIFY2(!paints.painted.contains(now[k]),
                 qPrintable(QStringLiteral("piece %1 of %2 painted again at %3").arg(k).arg(now.size()).arg(i)));
      }
      if (now.size() > before.size() && !before.isEmpty()) ++new_pieces;
      // A piece of several lines that grew a line: only its bottom is painted.
      MarkdownPiece* last = now.last();
      const int line = last->fontMetrics().height();
      if (now.size() == before.size() && last_height >= 4 * line && last->height() > last_height) {
        ++grown_lines;
        const QRect painted = paints.painted.value(last).boundingRect();
        QVERIFY2(painted.top() >= last_height - 3 * line,
                 qPrintable(QStringLiteral("painted from %1 of %2").arg(painted.top()).arg(last->height())));
      }
    }
    qApp->removeEventFilter(&paints);
    QVERIFY(new_pieces >= 3);
    QVERIFY(grown_lines >= 3);
    QVERIFY(view.verticalScrollBar()->maximum() == 0);  // nothing scrolled: every paint was the text's own
  }

  // The chat paints its backdrop itself; it must be the main surface's colour to the bit.
  void backdrop_is_the_surface_colour_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<double>("alpha");
    for (const double alpha : {0.3, 0.55, 0.85, 0.92, 0.95, 1.0}) {
      QTest::addRow("dark %.2f", alpha) << QStringLiteral("dark") << alpha;
      QTest::addRow("light %.2f", alpha) << QStringLiteral("light") << alpha;
    }
  }
  void backdrop_is_the_surface_colour() {
    QFETCH(QString, theme);
    QFETCH(double, alpha);
    QWidget surface;
    surface.setObjectName(QStringLiteral("main_surface"));
    surface.setAttribute(Qt::WA_StyledBackground);
    surface.setStyleSheet(app_stylesheet(theme, alpha));
    surface.resize(8, 8);
    QImage painted(8, 8, QImage::Format_ARGB32_Premultiplied);
    painted.fill(Qt::transparent);
    surface.render(&painted, QPoint(), QRegion(), QWidget::RenderFlags());
    QImage filled(8, 8, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&filled);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(filled.rect(), surface_color(theme, alpha));
    p.end();
    QCOMPARE(filled.pixel(4, 4), painted.pixel(4, 4));
  }

  void clear_while_streaming() {
    ChatView view;
    view.show();
    BubblePtr streaming = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    BubblePtr waiting = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    BubblePtr user = view.add_bubble(QStringLiteral("You"), QStringLiteral("hello"));
    view.append_text(streaming, QStringLiteral("partial answer"));
    QPointer<QFrame> card = streaming->card;
    const int renders = Access::renders(view);
    view.clear();
    QVERIFY(view.bubbles().isEmpty());
    QVERIFY(!Access::flushing(view));
    // Later calls on the held handles are harmless and show nothing.
    view.append_text(streaming, QStringLiteral(" more"));
    view.replace_text(user, QStringLiteral("changed"));
    view.finalize(streaming);
    view.finalize(waiting);
    QVERIFY(!Access::flushing(view));
    QTRY_VERIFY(card.isNull());
    QTRY_VERIFY(!Access::thinking(view));
    QCOMPARE(Access::renders(view), renders);
    view.append_text(streaming, QStringLiteral(" after deletion"));
    view.replace_text(waiting, QStringLiteral("x"));
    view.finalize(user);
    QCoreApplication::processEvents();
    QCOMPARE(Access::renders(view), renders);
    // No row is left in the column, page by page.
    QLayout* pages = view.widget()->layout();
    for (int i = 0; i < pages->count(); ++i) QCOMPARE(pages->itemAt(i)->widget()->layout()->count(), 0);

    // The view keeps working afterwards.
    BubblePtr fresh = view.add_bubble(QStringLiteral("Lumora"), QStringLiteral("new start"));
    QCOMPARE(view.bubbles().size(), 1);
    QCOMPARE(fresh->segment_kinds, QStringList{"text"});
  }

  // The first words of an answer do not wait for the cadence's tick; the
  // pieces after them do.
  void first_piece_is_drawn_at_once() {
    ChatView view;
    view.resize(420, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    BubblePtr b = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    // The bubble is on screen, thinking, before its answer begins, with the
    // text segment for its first words made, styled and shown out of sight:
    // showing it in the first words' frame would lay out the whole column.
    QTRY_VERIFY(b->card->isVisible());
    QPointer<TextSegment> made = b->spare_text;
    QVERIFY(made);
    QVERIFY(made->isVisible());
    QVERIFY(made->visibleRegion().isEmpty());
    QVERIFY(made->testAttribute(Qt::WA_WState_Polished));
    // Measured at the width it is shown at, though made before the bubble was
    // laid out: the first words are laid out once, not twice.
    QCOMPARE(made->width(), made->parentWidget()->width());
    ShowCounter shown;
    made->installEventFilter(&shown);
    view.append_text(b, QStringLiteral("First"));
    QCOMPARE(shown.shows, 0);
    QVERIFY(!made->visibleRegion().isEmpty());
    // Drawn before the pieces queued behind it are read, and laid out in
    // that same frame, not shown by a later turn of the event loop.
    QCOMPARE(b->renders, 1);
    QVERIFY(!b->pending);
    QCOMPARE(b->segments.first(), QPointer<QWidget>(made));
    QVERIFY(!b->spare_text);
    QVERIFY(b->segments.first()->isVisible());
    QVERIFY(b->segments.first()->height() > 0);
    view.append_text(b, QStringLiteral(" words"));
    view.append_text(b, QStringLiteral(", then more"));
    QCoreApplication::sendPostedEvents(&view, QEvent::MetaCall);
    QCOMPARE(b->renders, 1);
    QTRY_COMPARE(b->renders, 2);
    QCOMPARE(b->body, QStringLiteral("First words, then more"));

    // Right after an expensive frame (the view then waits 48 ms before its
    // next one), the next answer's first words still go out at once.
    Access::add_cost(view, 40.0);
    view.append_text(b, QStringLiteral(" and more"));
    QTRY_COMPARE(b->renders, 3);
    BubblePtr next = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    // Its indicator is made in the widget that lays it out, not moved there
    // and styled a second time.
    QCOMPARE(next->thinking_label->parentWidget(), next->segments_layout->parentWidget());
    // Made in the same turn of the event loop as its first words, as a spoken
    // question's bubbles are with the words queued behind them, the bubble is
    // shown at once: the words are painted in their own frame, not after a
    // later turn has shown the bubble.
    PaintCounter painted;
    painted.watch(next->card);
    view.append_text(next, QStringLiteral("Next"));
    QCOMPARE(next->renders, 1);
    QVERIFY(next->container->isVisible());
    QVERIFY(next->segments.first()->isVisible());
    QVERIFY(!next->segments.first()->visibleRegion().isEmpty());
    QVERIFY(painted.paints > 0);

    // A segment made before a change of theme follows it, and reads like one
    // made afterwards.
    BubblePtr last = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    view.set_theme(QStringLiteral("light"));
    const QString linked = QStringLiteral("See [the docs](https://example.com).");
    view.append_text(last, linked);
    TextSegment fresh(QStringLiteral("light"));
    fresh.set_fills_width(true);
    fresh.set_markdown(linked);
    QCOMPARE(qobject_cast<TextSegment*>(last->segments.first().data())->html(), fresh.html());
  }

  // Once an answer's first words are on screen, the segments its next code
  // block and the prose after it will need are made between frames, out of
  // sight, and the render that needs one only fills it.
  void spare_segments_are_made_between_frames() {
    ChatView view;
    view.resize(480, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The view's first answer holds the code block that warms the editor up.
    BubblePtr first = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    QVERIFY(first->spare_code);
    view.finalize(first);
    QTRY_VERIFY(!first->spare_code);
    QTRY_VERIFY(!first->spare_text);

    BubblePtr b = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    // Nothing more is made while the first words are awaited.
    QTest::qWait(50);
    QVERIFY(b->spare_text);
    QVERIFY(!b->spare_code);
    view.append_text(b, QStringLiteral("Here is the loop:\n"));
    QTRY_VERIFY(b->spare_code && b->spare_text);
    QPointer<CodeSegment> code = b->spare_code;
    QPointer<TextSegment> text = b->spare_text;
    QVERIFY(code->isHidden());
    QVERIFY(text->visibleRegion().isEmpty());
    QVERIFY(code->testAttribute(Qt::WA_WState_Polished));
    // Taken into the answer, a spare is neither moved nor styled again.
    RestyleCounter restyled;
    code->installEventFilter(&restyled);
    text->installEventFilter(&restyled);

    view.append_text(b, QStringLiteral("```cpp\nfor (;;) {}"));
    QTRY_COMPARE(b->segment_kinds, (QStringList{"text", "code"}));
    QCOMPARE(b->segments[1], QPointer<QWidget>(code));
    QVERIFY(code->isVisible());
    QCOMPARE(code->code(), QStringLiteral("for (;;) {}"));
    // The next block's spare follows.
    QTRY_VERIFY(b->spare_code);
    QVERIFY(b->spare_code != code);

    view.append_text(b, QStringLiteral("\n```\nThat runs forever."));
    QTRY_COMPARE(b->segment_kinds, (QStringList{"text", "code", "text"}));
    QCOMPARE(b->segments[2], QPointer<QWidget>(text));
    QCOMPARE(text->raw(), QStringLiteral("\nThat runs forever."));
    QVERIFY(text->isVisible());
    QCOMPARE(restyled.restyles, 0);

    // The end of the answer lets go of what it did not use.
    QTRY_VERIFY(b->spare_text);
    QPointer<CodeSegment> unused_code = b->spare_code;
    QPointer<TextSegment> unused_text = b->spare_text;
    view.finalize(b);
    QTRY_VERIFY(unused_code.isNull());
    QTRY_VERIFY(unused_text.isNull());
    QTest::qWait(50);
    QVERIFY(!b->spare_code);
    QVERIFY(!b->spare_text);
    QCOMPARE(b->segments.size(), 3);
  }

  // An answer that grows moves the bubbles below it as drawn pixels: their
  // text is not painted again.
  void bubbles_below_a_growing_answer_are_not_painted() {
    ChatView view;
    QVERIFY(show_on_dark(view, 520, 900));
    BubblePtr upper = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    QList<BubblePtr> below;
    for (int i = 0; i < 2; ++i) {
      below << view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
      view.append_text(below.last(), QStringLiteral("Answer %1 below, with a few words of its own.").arg(i));
    }
    view.append_text(upper, QStringLiteral("The first answer begins."));
    QTRY_VERIFY(!upper->pending && !below[0]->pending && !below[1]->pending);
    QTest::qWait(50);
    QCoreApplication::processEvents();
    QCOMPARE(view.verticalScrollBar()->maximum(), 0);

    // Only the text counts: a button that moves under the pointer left by an
    // earlier test may light up.
    struct TextPaints : QObject {
      int paints = 0;
      bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && (qobject_cast<MarkdownPiece*>(o) || qobject_cast<TextSegment*>(o))) {
          ++paints;
        }
        return false;
      }
    } counter;
    for (const BubblePtr& b : below) {
      for (QWidget* w : b->container->findChildren<QWidget*>()) w->installEventFilter(&counter);
    }
    const int top = below[0]->container->y();
    for (int i = 0; i < 4; ++i) {
      view.append_text(upper, QStringLiteral(" More words that make the first answer wrap onto another line."));
      Access::flush(view);
      QCoreApplication::processEvents();
    }
    QVERIFY(below[0]->container->y() > top);
    QCOMPARE(counter.paints, 0);
  }

  // New bubbles at the bottom of a long chat, and a question bubble that
  // grows there, leave every bubble above them where and as it was: none is
  // squeezed to make room for a moment, and laid out again after.
  void new_bubbles_leave_the_chat_above_in_place() {
    ChatView view;
    QVERIFY(show_on_dark(view, 520, 700));
    for (int i = 0; i < 24; ++i) {
      view.add_bubble(i % 2 ? QStringLiteral("Lumora") : QStringLiteral("Interviewer"),
                      i % 3 ? QStringLiteral("A short line %1.").arg(i) : answer(i));
    }
    QTest::qWait(20);
    QCoreApplication::processEvents();
    QVERIFY(view.verticalScrollBar()->maximum() > 0);

    struct Changes : QObject {
      QStringList seen;
      bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Resize || e->type() == QEvent::Move) {
          seen << QStringLiteral("%1 %2").arg(o->objectName()).arg(int(e->type()));
        }
        return false;
      }
    } changes;
    QList<QRect> before;
    for (int i = 0; i < view.bubbles().size(); ++i) {
      const BubblePtr& b = view.bubbles()[i];
      b->container->setObjectName(QStringLiteral("row %1").arg(i));
      b->card->setObjectName(QStringLiteral("card %1").arg(i));
      b->container->installEventFilter(&changes);
      b->card->installEventFilter(&changes);
      before << b->container->geometry();
    }
    const QList<BubblePtr> old = view.bubbles();

    // A spoken question: its bubble, the answer's, the transcription, which
    // takes several lines, and the first words.
    BubblePtr question = view.add_bubble(QStringLiteral("Interviewer"), QStringLiteral("(transcribing audio…)"));
    BubblePtr reply = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    QCoreApplication::processEvents();
    view.replace_text(question,
                      QStringLiteral("And how would you go about it, step by step, if the data were ten times "
                                     "larger and the deadline came a week sooner than planned?"));
    view.append_text(reply, QStringLiteral("First I would"));
    QTRY_VERIFY(!reply->pending);
    QTest::qWait(20);
    QCoreApplication::processEvents();
    QVERIFY(reply->card->isVisible());
    QCOMPARE(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());

    for (int i = 0; i < old.size(); ++i) QCOMPARE(old[i]->container->geometry(), before[i]);
    QVERIFY2(changes.seen.isEmpty(), qPrintable(changes.seen.join(QStringLiteral(", "))));
  }

  // The next bubble made the way an earlier one was comes from a spare made
  // ahead and kept hidden; it must be just like one made then: its sender, its
  // text, its own actions, and the look of the theme it is shown in.
  void bubbles_made_ahead_are_like_new_ones() {
    ChatView view;
    QVERIFY(show_on_dark(view, 560, 700));
    int first_stops = 0;
    BubblePtr first_question = view.add_bubble(QStringLiteral("Interviewer"), QStringLiteral("(transcribing audio…)"));
    BubblePtr first_answer =
        view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [&] { ++first_stops; }, .streaming = true});
    view.replace_text(first_question, QStringLiteral("What is a race?"));
    view.append_text(first_answer, QStringLiteral("Two threads and **one** variable."));
    view.finalize(first_answer);
    QTRY_COMPARE(Access::spare_rows(view).size(), 2);
    const QList<QWidget*> spares = Access::spare_rows(view);
    for (QWidget* row : spares) QVERIFY(!row->isVisible());

    // Spares follow the theme while they wait.
    view.set_theme(QStringLiteral("light"));
    int second_stops = 0;
    BubblePtr question = view.add_bubble(QStringLiteral("Recruiter"), QStringLiteral("What is a race?"));
    BubblePtr answer =
        view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [&] { ++second_stops; }, .streaming = true});
    QVERIFY(spares.contains(question->container.data()));
    QVERIFY(spares.contains(answer->container.data()));
    // The answer before has stopped growing: no widget of it is repainted
    // only where it grows any more, which Qt checks on every frame for each;
    // the one streaming now still is.
    const auto grows = [](const BubblePtr& b) {
      QList<QWidget*> widgets = b->container->findChildren<QWidget*>();
      widgets.append(b->container);
      return std::count_if(widgets.cbegin(), widgets.cend(),
                           [](QWidget* w) { return w->testAttribute(Qt::WA_StaticContents); });
    };
    QCOMPARE(grows(first_question), 0);
    QCOMPARE(grows(first_answer), 0);
    QVERIFY(grows(answer) > 0);
    QCOMPARE(question->role_label->text(), QStringLiteral("Recruiter"));
    QCOMPARE(answer->role_label->text(), QStringLiteral("Lumora"));
    QVERIFY(answer->thinking_label);
    QCOMPARE(action_keys(answer), action_keys(first_answer));
    QVERIFY(visible_action(answer, "cancel"));
    answer->action_buttons.value(QStringLiteral("cancel"))->click();
    QCOMPARE(second_stops, 1);
    QCOMPARE(first_stops, 0);
    view.append_text(answer, QStringLiteral("Two threads and **one** variable."));
    view.finalize(answer);
    QTRY_VERIFY(question->card->isVisible() && answer->card->isVisible());
    // Rows made ahead stand among the column's children in the order they
    // are shown in, as rows made when asked for do.
    QWidget* column = view.findChild<QWidget*>(QStringLiteral("chat_content"));
    QVERIFY(column);
    QList<QWidget*> rows;
    for (QObject* page : column->children()) {
      for (QObject* child : page->children()) {
        if (auto* row = qobject_cast<QWidget*>(child); row && row->isVisible()) rows.append(row);
      }
    }
    QCOMPARE(rows, (QList<QWidget*>{first_question->container, first_answer->container, question->container,
                                    answer->container}));
    QCOMPARE(shown(question), shown(first_question));
    QCOMPARE(shown(answer), shown(first_answer));

    // Drawn alike, the ones made ahead and the ones made when asked for.
    // Their senders differ: their text and the card around it are drawn alike.
    QTRY_COMPARE(question->card->size(), first_question->card->size());
    QCOMPARE(question->segments[0]->grab().toImage(), first_question->segments[0]->grab().toImage());
    const QPoint inside(6, question->card->height() / 2);
    QCOMPARE(question->card->grab().toImage().pixel(inside), first_question->card->grab().toImage().pixel(inside));
    QTRY_COMPARE(answer->card->size(), first_answer->card->size());
    QTRY_COMPARE(answer->action_buttons.value(QStringLiteral("copy"))->geometry(),
                 first_answer->action_buttons.value(QStringLiteral("copy"))->geometry());
    QCOMPARE(answer->card->grab().toImage(), first_answer->card->grab().toImage());

    // The view narrowed while they waited: they are sized for it when taken.
    // The spare was made for what the last such bubble said: taking it for
    // those words again renders nothing, and it shows what a render would.
    QTRY_COMPARE(Access::spare_rows(view).size(), 2);
    const int wide = question->card->minimumWidth();
    view.resize(480, 700);
    QTRY_VERIFY(question->card->minimumWidth() < wide);
    const QList<QWidget*> waiting = Access::spare_rows(view);
    const int renders = Access::renders(view);
    BubblePtr again = view.add_bubble(QStringLiteral("Recruiter"), QStringLiteral("What is a race?"));
    QVERIFY(waiting.contains(again->container.data()));
    QCOMPARE(Access::renders(view), renders);
    QCOMPARE(shown(again), shown(question));
    QCOMPARE(again->card->minimumWidth(), question->card->minimumWidth());
    QTRY_COMPARE(again->card->size(), question->card->size());
    QCOMPARE(again->segments[0]->grab().toImage(), question->segments[0]->grab().toImage());

    // A user's bubble is made when asked for: its card takes its own text's width.
    view.add_bubble(QStringLiteral("You"), QStringLiteral("hello"));
    BubblePtr mine = view.add_bubble(QStringLiteral("You"), QStringLiteral("hello"));
    QVERIFY(!Access::spare_rows(view).contains(mine->container.data()));
  }

  // A spoken question's transcription and its answer's first words come in
  // one reply. While the answer awaits them the transcription is drawn after
  // them, only in its latest form; with no answer waiting it is drawn at once.
  void transcription_is_drawn_after_the_first_words() {
    ChatView view;
    view.resize(560, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    BubblePtr question = view.add_bubble(QStringLiteral("Interviewer"), QStringLiteral("(transcribing audio…)"));
    BubblePtr answer = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    QCoreApplication::processEvents();
    const int before = question->renders;
    view.replace_text(question, QStringLiteral("What is a race?"));
    view.replace_text(question, QStringLiteral("What is a race condition?"));
    view.append_text(answer, QStringLiteral("Two threads."));
    QCOMPARE(shown(answer), parse_segments(QStringLiteral("Two threads.")));
    QCOMPARE(question->renders, before);
    QTRY_COMPARE(shown(question), parse_segments(QStringLiteral("What is a race condition?")));
    QCoreApplication::processEvents();
    QCOMPARE(question->renders, before + 1);

    view.finalize(answer);
    view.replace_text(question, QStringLiteral("What is a deadlock?"));
    QCOMPARE(shown(question), parse_segments(QStringLiteral("What is a deadlock?")));

    // One cleared away before it is drawn is not drawn.
    BubblePtr next = view.add_bubble(QStringLiteral("Interviewer"), QStringLiteral("(transcribing audio…)"));
    view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    const int renders = Access::renders(view);
    view.replace_text(next, QStringLiteral("Gone"));
    view.clear();
    QCoreApplication::processEvents();
    QCOMPARE(Access::renders(view), renders);
  }

  // A bubble's sender and thinking dots skip the label's frame, which the
  // chat's sheet leaves empty: they are drawn exactly as labels.
  void one_line_labels_draw_like_labels() {
    ChatView view;
    view.resize(560, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    BubblePtr answer = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    BubblePtr mine = view.add_bubble(QStringLiteral("You"), QStringLiteral("hello"));
    QTRY_VERIFY(mine->card->isVisible() && answer->thinking_label->isVisible());
    for (QLabel* line : {answer->role_label.data(), answer->thinking_label.data(), mine->role_label.data()}) {
      QLabel reference(line->text(), line->parentWidget());
      reference.setObjectName(line->objectName());
      reference.setTextFormat(Qt::PlainText);
      reference.setFont(line->font());
      reference.setGeometry(line->geometry());
      reference.show();
      QCOMPARE(line->grab().toImage(), reference.grab().toImage());
    }
  }

  // Frames that cost more are drawn further apart, never past the lag limit:
  // expensive ones every other tick at the least, and a single answer whose
  // frames cost a millisecond every third tick at the least. The ticks in
  // between do not wake the view.
  void renders_spread_within_the_lag_limit_data() {
    QTest::addColumn<double>("cost_ms");
    QTest::addColumn<double>("min_ticks_apart");
    QTest::newRow("expensive frames") << 20.0 << 1.5;
    QTest::newRow("one answer, cheap frames") << 1.0 << 2.5;
  }

  void renders_spread_within_the_lag_limit() {
    QFETCH(double, cost_ms);
    QFETCH(double, min_ticks_apart);
    ChatView view;
    view.resize(420, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    BubblePtr b = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    // The first words are drawn at once, before the cost applies.
    view.append_text(b, QStringLiteral("Start. "));
    Access::add_cost(view, cost_ms);
    const QString text = answer(1).repeated(2);
    const int pieces = 90;
    int sent = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer feed;
    feed.setInterval(4);
    connect(&feed, &QTimer::timeout, &view, [&] {
      const qsizetype from = text.size() * sent / pieces;
      const qsizetype to = text.size() * (sent + 1) / pieces;
      view.append_text(b, text.mid(from, to - from));
      if (++sent == pieces) feed.stop();
    });
    int wakeups = 0;
    connect(&Access::flush_timer(view), &QTimer::timeout, &view, [&] { ++wakeups; });
    const int renders_before = b->renders;
    feed.start();
    QTRY_VERIFY_WITH_TIMEOUT(sent == pieces && !b->pending, 20000);
    const double elapsed_ms = clock.elapsed();
    QCOMPARE(shown(b), parse_segments(QStringLiteral("Start. ") + text));
    QVERIFY2(Access::max_lag_ms(view) <= ChatView::MAX_LAG_MS, qPrintable(QString::number(Access::max_lag_ms(view))));
    // A cheap view would render on every 16 ms tick while pieces keep coming.
    const int renders = b->renders - renders_before;
    QVERIFY2(elapsed_ms / renders >= min_ticks_apart * ChatView::FLUSH_INTERVAL_MS,
             qPrintable(QStringLiteral("%1 renders in %2 ms").arg(renders).arg(elapsed_ms)));
    QVERIFY2(wakeups <= renders + 1,
             qPrintable(QStringLiteral("%1 wake-ups for %2 renders").arg(wakeups).arg(renders)));
  }

  // Ten answers streaming at once into ten bubbles, their pieces interleaved:
  // every bubble ends up showing exactly what it received.
  // Many answers streaming at once: one frame renders only what fits its
  // budget, the text that waited longest first; the others follow.
  void crowded_frames_stay_within_budget() {
    ChatView view;
    view.resize(500, 400);
    view.show();
    QList<BubblePtr> answers;
    for (int i = 0; i < 5; ++i) {
      answers << view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    }
    QCoreApplication::processEvents();
    // First words are drawn at once; the frame budget is for what follows.
    for (int i = 0; i < 5; ++i) view.append_text(answers[i], QStringLiteral("answer %1").arg(i));
    // Every render now looks like it costs 5 ms: one fits an 8 ms frame, two do not.
    Access::add_cost(view, 5.0);
    QTest::qWait(60);
    for (int i = 0; i < 5; ++i) view.append_text(answers[i], QStringLiteral(", more"));
    const int before = Access::renders(view);
    Access::tick(view);
    QCOMPARE(Access::renders(view) - before, 1);
    QVERIFY(!answers[0]->pending);
    for (int i = 1; i < 5; ++i) QVERIFY(answers[i]->pending);
    QTRY_VERIFY(std::none_of(answers.cbegin(), answers.cend(), [](const BubblePtr& b) { return b->pending; }));

    // Answers that reach a code block together: making a block costs more
    // than a usual render, so the blocks are spread over frames as well.
    Access::add_cost(view, 0.0);
    Access::set_new_segment_cost(view, 3.0);
    QTest::qWait(60);
    for (int i = 0; i < 5; ++i) view.append_text(answers[i], QStringLiteral("\n\n``"));
    QTRY_VERIFY(std::none_of(answers.cbegin(), answers.cend(), [](const BubblePtr& b) { return b->pending; }));
    QTest::qWait(60);
    // The fence's last backtick arrives on its own.
    for (int i = 0; i < 5; ++i) view.append_text(answers[i], QStringLiteral("`py\nx = 1\n"));
    const int before_blocks = Access::renders(view);
    Access::tick(view);
    const int first_frame = Access::renders(view) - before_blocks;
    QVERIFY2(first_frame >= 1 && first_frame <= 3, qPrintable(QString::number(first_frame)));
    QTRY_VERIFY(std::none_of(answers.cbegin(), answers.cend(), [](const BubblePtr& b) { return b->pending; }));
    for (const BubblePtr& b : answers) QCOMPARE(b->segment_kinds, (QStringList{"text", "code"}));
  }

  void interleaved_answers_lose_nothing() {
    ChatView view;
    view.resize(420, 600);
    view.show();
    QList<BubblePtr> bubbles;
    QStringList texts;
    for (int i = 0; i < 10; ++i) {
      bubbles << view.add_bubble(QStringLiteral("Interviewer"), QString(), {.on_cancel = [] {}, .streaming = true});
      texts << answer(i);
    }
    // Cut at every size from 1 to 7 characters, so surrogate pairs and fences
    // are split too.
    QList<QStringList> pieces(10);
    for (int i = 0; i < 10; ++i) {
      for (qsizetype at = 0, n = 1; at < texts[i].size(); at += n, n = n % 7 + 1) pieces[i] << texts[i].mid(at, n);
    }
    int round = 0;
    QTimer feed;
    feed.setInterval(1);
    connect(&feed, &QTimer::timeout, &view, [&] {
      bool more = false;
      for (int i = 0; i < 10; ++i) {
        if (round < pieces[i].size()) view.append_text(bubbles[i], pieces[i][round]);
        more = more || round + 1 < pieces[i].size();
      }
      ++round;
      if (!more) feed.stop();
    });
    feed.start();
    QTRY_VERIFY_WITH_TIMEOUT(!feed.isActive() && !Access::flushing(view), 30000);
    for (int i = 0; i < 10; ++i) {
      QCOMPARE(bubbles[i]->body, texts[i]);
      QCOMPARE(shown(bubbles[i]), parse_segments(texts[i]));
    }
  }

  // Text streaming into one bubble neither renders nor repaints another.
  void other_bubbles_are_left_alone() {
    ChatView view;
    view.resize(420, 560);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    BubblePtr still = view.add_bubble(QStringLiteral("Interviewer"), QStringLiteral("A question that stays as it is."));
    BubblePtr growing = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    view.append_text(growing, QStringLiteral("First words."));
    QTRY_VERIFY(!Access::flushing(view) && !Access::restyling(view));
    QCoreApplication::processEvents();
    const int renders = still->renders;
    PaintCounter counter;
    counter.watch(still->card);
    PaintCounter grown;
    grown.watch(growing->card);
    for (int i = 0; i < 5; ++i) {
      view.append_text(growing, QStringLiteral("\n\nAnother paragraph %1 that makes the answer taller.").arg(i));
      QTRY_VERIFY(!growing->pending);
    }
    QTRY_VERIFY(!Access::flushing(view));
    QCoreApplication::processEvents();
    // All of it fits: nothing scrolled.
    QCOMPARE(view.verticalScrollBar()->maximum(), 0);
    QVERIFY(grown.paints > 0);
    QCOMPARE(still->renders, renders);
    QCOMPARE(counter.paints, 0);
  }

  // A spoken question below a chat scrolled to its bottom: the view follows
  // the new bubbles down, moving what is drawn instead of painting the
  // bubbles above again.
  void new_bubbles_below_leave_the_chat_above_drawn() {
    ChatView view;
    QVERIFY(show_on_dark(view, 420, 400));
    BubblePtr above;
    for (int i = 0; i < 8; ++i) {
      above =
          view.add_bubble(QStringLiteral("Interviewer"), QStringLiteral("Question %1, asked to fill the view.").arg(i));
    }
    QVERIFY(settled_at_bottom(view));
    QScrollBar* bar = view.verticalScrollBar();
    const QPoint on_screen = above->card->mapTo(view.viewport(), QPoint());
    PaintCounter counter;
    counter.watch(above->card);

    view.add_bubble(QStringLiteral("Interviewer"), QStringLiteral("(transcribing audio…)"));
    BubblePtr answer = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    QTRY_COMPARE(bar->value(), bar->maximum());
    QTRY_VERIFY(answer->card->visibleRegion().boundingRect().height() == answer->card->height());
    QCoreApplication::processEvents();
    QVERIFY(above->card->mapTo(view.viewport(), QPoint()).y() < on_screen.y());
    QCOMPARE(counter.paints, 0);
  }

  // A long chat: its rows stand one under another, in the order they came
  // and at the same spacing, across the pages the column keeps them in, with
  // rows taken from spares made ahead and rows made when asked for; a page
  // made for spares that nothing shows yet takes no room.
  void long_chats_stay_in_order_across_pages() {
    ChatView view;
    QVERIFY(show_on_dark(view, 420, 400));
    QWidget* column = view.widget();
    QList<BubblePtr> rows;
    for (int i = 0; i < 40; ++i) {
      // Typed questions are made when asked, not taken from spares.
      if (i % 3 == 0) rows << view.add_bubble(QStringLiteral("You"), QStringLiteral("Typed %1").arg(i));
      rows << view.add_bubble(QStringLiteral("Interviewer"), QStringLiteral("Question %1?").arg(i));
      BubblePtr answer = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
      rows << answer;
      view.append_text(answer, QStringLiteral("Answer %1, long enough to wrap onto a second line here.").arg(i));
      view.finalize(answer);
      QTRY_COMPARE(Access::spare_rows(view).size(), 2);
      QTRY_VERIFY(!Access::flushing(view));
      QCoreApplication::processEvents();
      int top = ChatView::SIDE_MARGIN;
      for (const BubblePtr& b : std::as_const(rows)) {
        QVERIFY(b->container->isVisible());
        QCOMPARE(b->container->mapTo(column, QPoint()).y(), top);
        top += b->container->height() + ChatView::ROW_SPACING;
      }
      QCOMPARE(column->heightForWidth(column->width()), top - ChatView::ROW_SPACING + ChatView::SIDE_MARGIN);
    }
    QTRY_COMPARE(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
    QCOMPARE(rows.last()->container->mapTo(view.viewport(), QPoint(0, rows.last()->container->height())).y(),
             view.viewport()->height() - ChatView::SIDE_MARGIN);

    // Every page follows the backdrop: without one, none claims to paint
    // all of itself.
    for (const QColor& backdrop : {QColor(), surface_color(QStringLiteral("light"), 1.0)}) {
      view.set_backdrop(backdrop);
      int pages = 0;
      for (QObject* child : column->children()) {
        auto* page = qobject_cast<QWidget*>(child);
        if (!page) continue;
        ++pages;
        QCOMPARE(page->testAttribute(Qt::WA_OpaquePaintEvent), backdrop.isValid());
      }
      QVERIFY(pages > 1);
    }
  }

  // An answer's first line is shorter than the thinking dots it replaces. The
  // chat, scrolled to its bottom, stays where it is instead of moving down by
  // the difference, and what is above is not drawn again. The room left
  // below goes once nothing streams.
  void first_words_leave_the_chat_in_place() {
    ChatView view;
    QVERIFY(show_on_dark(view, 420, 400));
    for (int i = 0; i < 6; ++i) {
      view.add_bubble(QStringLiteral("Interviewer"), QStringLiteral("Question %1, asked to fill the view.").arg(i));
    }
    BubblePtr above = view.add_bubble(QStringLiteral("Interviewer"), QStringLiteral("What is a race?"));
    BubblePtr answer = view.add_bubble(QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
    QVERIFY(settled_at_bottom(view));
    QScrollBar* bar = view.verticalScrollBar();
    const int value = bar->value();
    const QPoint on_screen = above->card->mapTo(view.viewport(), QPoint());
    const int with_dots = answer->card->height();
    PaintCounter counter;
    counter.watch(above->card);

    view.append_text(answer, QStringLiteral("Yes."));
    QTRY_VERIFY(!answer->pending);
    QCoreApplication::processEvents();
    QVERIFY(answer->card->height() < with_dots);
    QCOMPARE(bar->value(), value);
    QCOMPARE(above->card->mapTo(view.viewport(), QPoint()), on_screen);
    QCOMPARE(counter.paints, 0);

    view.finalize(answer);
    QWidget* column = view.widget();
    const int bottom_margin = column->layout()->contentsMargins().bottom();
    QTRY_COMPARE(column->height(),
                 answer->container->mapTo(column, QPoint(0, answer->container->height())).y() + bottom_margin);
    QTRY_COMPARE(bar->value(), bar->maximum());
  }
};

QTEST_MAIN(TestChatView)
#include "test_chat_view.moc"
