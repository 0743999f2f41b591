#pragma once

#include "modules/chat/reply_segments.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QScrollArea>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <memory>

namespace lumora {

// One chat bubble. The view and its callers share it: callers keep the handle
// (BubblePtr) and pass it back. After ChatView::clear() a held handle is inert.
struct Bubble {
  QString sender;
  bool is_user = false;
  QPointer<QWidget> container;
  QPointer<QFrame> card;
  QPointer<QLabel> role_label;
  QPointer<QVBoxLayout> segments_layout;
  QString body;
  // The body's segments, read again only from the last one as text arrives.
  GrowingSegments parsed;
  bool pending = false;
  QList<QPointer<QWidget>> segments;
  QStringList segment_kinds;
  QPointer<QWidget> attachments_widget;
  QPointer<QLabel> thinking_label;
  // Made ahead, hidden, so that a render that needs a new segment only fills
  // one: the text while the answer is awaited, later ones between frames.
  QPointer<TextSegment> spare_text;
  QPointer<CodeSegment> spare_code;
  QPointer<QHBoxLayout> actions_layout;
  QMap<QString, QPointer<QToolButton>> action_buttons;
  bool streaming = false;
  // Some of its widgets may still repaint only what they grow by; see
  // settle_finished_bubbles.
  bool grows = false;

  // "user", "error" or "ai", from the sender.
  QString kind;
  // When the thinking indicator appeared.
  QElapsedTimer thinking_since;
  // Set once the bubble has left its view.
  bool removed = false;
  // Streaming cadence, on the view's clock: when the oldest text not yet on
  // screen arrived (-1: none), when the bubble was last rendered (-1: never)
  // and what that render cost.
  qint64 unrendered_since_ns = -1;
  qint64 rendered_at_ns = -1;
  double render_ms = 0.0;
  int renders = 0;
  // How much of the body the last render showed.
  qsizetype rendered_chars = 0;
};

using BubblePtr = std::shared_ptr<Bubble>;

// What a new bubble carries besides its sender and text. An action appears
// only when its callback is set.
struct BubbleOptions {
  QStringList attachments{};
  std::function<void()> on_cancel{};
  std::function<void()> on_regenerate{};
  std::function<void()> on_edit{};
  // Starts with the thinking indicator and a stop action while text streams in.
  bool streaming = false;
};

// The scrolling column of chat bubbles. Streamed text is coalesced and rendered
// at most once per 16 ms tick; a bubble or a view whose renders are expensive
// waits longer between them, but no text waits more than MAX_LAG_MS to be on
// screen. Interface thread only.
class ChatView : public QScrollArea {
  Q_OBJECT

 public:
  using Callback = std::function<void()>;

  static constexpr int FLUSH_INTERVAL_MS = 16;
  static constexpr int RESTYLE_DELAY_MS = 80;
  static constexpr int THINKING_INTERVAL_MS = 380;
  static constexpr int COPY_FEEDBACK_MS = 900;
  static constexpr int SIDE_MARGIN = 16;
  static constexpr int ROW_SPACING = 10;
  static constexpr int MIN_USABLE_WIDTH = 320;
  static constexpr int STICK_SLACK = 6;
  static constexpr int MAX_THUMBNAILS = 6;
  // How far up from its bottom a growing card paints again: its rounded corners.
  static constexpr int CARD_EDGE = 16;
  // Streamed text is on screen at most this long after it arrived.
  static constexpr int MAX_LAG_MS = 100;
  // The longest a bubble waits between renders when it is not near the limit.
  static constexpr int MAX_GAP_MS = 48;
  // The gap after a render is this many times what the render cost, so that
  // rendering takes at most about a quarter of the interface thread.
  static constexpr int COST_FACTOR = 4;
  // While a single answer streams, it is drawn less often: a frame costs this
  // many times less than the gap after it, within SOLO_MAX_GAP_MS, so that a
  // long answer takes only a small share of the interface thread: a long
  // answer that comes a piece every 20 ms streams for a minute, and its
  // pieces' own arrivals take about as much of the thread again as its
  // frames. With several answers streaming the frame budget below spreads
  // the work instead.
  static constexpr int SOLO_COST_FACTOR = 60;
  static constexpr int SOLO_MAX_GAP_MS = 48;
  // Room left under the limit for a late tick.
  static constexpr int LAG_SAFETY_MS = 20;
  // What the bubbles rendered in one frame may cost together, leaving the
  // rest of a 16 ms frame for layout and painting.
  static constexpr double FRAME_BUDGET_MS = 8.0;

  explicit ChatView(const QString& theme = QStringLiteral("dark"), QWidget* parent = nullptr, double ui_alpha = 1.0);

  BubblePtr add_bubble(const QString& sender, const QString& message = QString(), BubbleOptions options = {});
  void append_text(const BubblePtr& bubble, const QString& chunk);
  void replace_text(const BubblePtr& bubble, const QString& text);
  void finalize(const BubblePtr& bubble);
  void clear();
  void set_theme(const QString& theme);
  void set_ui_alpha(double alpha);
  // The colour the window paints behind the chat. Once it is known the chat
  // paints it itself, so that scrolling can move drawn pixels; invalid: the
  // chat is see-through and repaints whatever scrolls.
  void set_backdrop(const QColor& color);
  QColor backdrop() const;

  const QString& theme() const { return theme_; }
  double ui_alpha() const { return ui_alpha_; }
  // The one sheet that styles every bubble, for the current theme and opacity.
  QString style_sheet() const;
  const QList<BubblePtr>& bubbles() const { return bubbles_; }
  // The viewport width less the side margins, never below MIN_USABLE_WIDTH.
  int usable_width() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class ChatViewTestAccess;

  // How a bubble is made, fixed once it is: a spare made ahead serves the
  // next bubble made the same way.
  struct Makeup {
    QString kind;
    bool has_message = false;
    bool streaming = false;
    // Which of regenerate, edit and cancel it offers, one bit each.
    unsigned actions = 0;
    bool operator==(const Makeup&) const = default;
  };
  struct SpareBubble {
    QString sender;
    Makeup makeup;
    // What the bubble it stands in for said: the next such bubble often says
    // it again (a spoken question's placeholder) and then finds it rendered.
    QString message;
    BubblePtr bubble;  // null until made
  };
  static Makeup makeup_of(const QString& sender, const QString& message, const BubbleOptions& options);
  // Builds and styles a bubble's widgets, outside the column and hidden; its
  // actions other than copy are connected by the caller.
  BubblePtr make_bubble(const QString& sender, const Makeup& makeup, const QStringList& attachments);
  BubblePtr take_spare_bubble(const Makeup& makeup);
  // Keeps a spare for this make-up from now on, made between frames.
  void want_spare_bubble(const QString& sender, const Makeup& makeup, const QString& message);
  void make_spare_bubble(SpareBubble& spare);
  bool lacks_spare_bubble() const;
  // Adds a segment of this kind after the bubble's last, a spare if it has one.
  void add_segment(const BubblePtr& bubble, const QString& kind);
  QToolButton* mk_action_btn(const QString& icon_name, const QString& tooltip);
  void update_action_visibility(const BubblePtr& bubble);
  void copy_bubble(const BubblePtr& bubble);
  void tick_thinking();
  // Makes one missing spare segment, and comes back while more are missing.
  void make_spare();
  // The page of the column a row made now goes in.
  QWidget* page_for_new_row();
  void mark_growing(const BubblePtr& b);
  void settle_finished_bubbles();
  bool lacks_spare(const Bubble& bubble) const;
  // Removes the bubble's thinking indicator; the timer stops with the last one.
  void end_thinking(const BubblePtr& bubble);
  // While answers stream the column keeps at least its height from when the
  // last one's first words came; lets it fit its rows again.
  void keep_column_height();
  void fit_column_height();
  // One tick of the flush timer: renders the bubbles that are due, and sets
  // the timer for the next tick at which one will be.
  void flush_pending();
  void flush_due();
  // Ticks fall every FLUSH_INTERVAL_MS; the timer skips those at which
  // nothing would be due, instead of waking the interface thread for them.
  void schedule_flush();
  // What decides whether a waiting bubble is rendered at a tick.
  struct Cadence {
    bool crowded = false;
    double frame_ms = 0.0;  // what the last frame cost, as the rules count it
    double view_gap = 0.0;  // the least time between frames
  };
  Cadence cadence() const;
  double gap_after(const Cadence& cadence, double cost_ms) const;
  // Whether text that waits `wait_ms` more would pass the lag limit.
  bool lag_at(const Cadence& cadence, const Bubble& bubble, double wait_ms) const;
  bool ready(const Cadence& cadence, const Bubble& bubble) const;
  // Renders the given pending bubbles, settles the layout and draws the frame.
  void flush_bubbles(const QList<BubblePtr>& due);
  // Returns how many segment widgets it made.
  int render(const BubblePtr& bubble);
  // Lays the column out after the given bubbles changed, before the frame.
  void settle(const QList<BubblePtr>& rendered);
  // Renders the bubble now and clears its pending mark.
  void render_pending(const BubblePtr& bubble);
  double since_ms(qint64 then_ns) const;
  void restyle_bubble(const BubblePtr& bubble);
  void style_segment(QWidget* segment);
  QWidget* build_attachments(const QStringList& paths, QWidget* parent);
  void on_scroll(int value);
  void scroll_to_bottom();
  void defer_scroll_to_bottom();
  void restyle_all();
  bool owns(const BubblePtr& bubble) const;

  QString theme_;
  double ui_alpha_;
  QWidget* content_ = nullptr;
  QLayout* column_ = nullptr;
  // The column's pages of rows, top to bottom; new rows go in the last.
  // Only clear() removes one.
  QList<QWidget*> pages_;
  QList<BubblePtr> bubbles_;
  // Those whose `grows` is set.
  QList<BubblePtr> growing_;
  QList<BubblePtr> pending_;
  QTimer flush_timer_;
  // Where the ticks fall from; -1 until text first waits.
  qint64 tick_origin_ns_ = -1;
  bool stick_to_bottom_ = true;
  // While a flush settles its layout: it scrolls to the bottom itself after.
  bool settling_ = false;
  // A deferred scroll to the bottom is due: it follows the growth itself.
  bool scroll_due_ = false;
  QTimer restyle_timer_;
  int thinking_phase_ = 0;
  QTimer thinking_timer_;
  // The view's own clock for the streaming cadence.
  QElapsedTimer clock_;
  // The last frame: render, layout and paint; and when it ended.
  double frame_ms_ = 0.0;
  qint64 frame_end_ns_ = -1;
  // Counters read by tests and benchmarks.
  int renders_ = 0;
  double last_flush_ms_ = 0.0;
  double last_layout_ms_ = 0.0;
  double last_paint_ms_ = 0.0;
  // The longest any text waited between arriving and being on screen.
  double max_lag_ms_ = 0.0;
  // Added to every measured cost; lets a test make renders look expensive.
  double extra_cost_ms_ = 0.0;
  // The first code block is made while the first answer is awaited: the
  // first one costs several times what later ones do (the fixed-pitch font
  // and the editor's first use).
  bool code_warmed_ = false;
  // Makes the spare segments streaming answers lack, and the spare bubbles,
  // one per turn of the event loop, between frames.
  QTimer spare_timer_;
  // A spare bubble for each of the make-ups last asked for, most recent last.
  static constexpr int MAX_SPARE_BUBBLES = 4;
  QList<SpareBubble> spare_bubbles_;
  // What making one more segment (a code block, the prose after it) adds to
  // a render, as last seen.
  double new_segment_ms_ = 2.0;
};

}  // namespace lumora
