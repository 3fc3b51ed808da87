#include "task/task_window.h"

#include <QCloseEvent>
#include <QColor>
#include <QPalette>
#include <QDesktopServices>
#include <QFont>
#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "front/beside.h"
#include "front/texts.h"
#include "qtkit/words.h"
#include "task/show_items.h"
#include "qtkit/window_kit.h"

using ostrel::Progress;
using ostrel::task::Action;
using ostrel::task::Outcome;

namespace {

constexpr int WINDOW_WIDTH = 520;
constexpr int BAR_STEPS = 1000;
constexpr int HEADING_POINT_SIZE = 11;
// Enough for a few items' outcomes at once; a longer list would push the buttons off a
// small screen, so it scrolls instead.
constexpr int RESULT_LINES = 12;
// A pace over the last few seconds follows a change of speed (small files after a large
// one, a cache that runs dry) without jumping at every report.
constexpr double PACE_WINDOW_SECONDS = 5;

using ostrel::qtkit::grouped;
using ostrel::qtkit::shown;

// The last component as given, whatever bytes it holds: "photos" for "/home/u/photos/".
QString name_of(const std::string& path) {
    std::filesystem::path given(path);
    if (!given.has_filename()) given = given.parent_path();
    return shown(given.filename().string());
}

QString file_count(std::uint64_t files) { return ostrel::qtkit::counted(files, "file", "files"); }

// "3 files, 2.0 GiB (2,147,483,648 bytes)," in ostr's own words, before what follows; the
// count alone where the size is not known.
QString with_size(const QString& counted, const std::optional<std::uint64_t>& bytes) {
    if (!bytes) return counted;
    return counted + ", " + ostrel::qtkit::size_for_people(*bytes) + ",";
}

// "12 s", "4 min", "2 h 5 min": a guess, so no finer than a person would say it.
QString duration(double seconds) {
    const auto whole = std::max<long long>(1, std::llround(seconds));
    if (whole < 60) return grouped(whole) + " s";
    const long long minutes = (whole + 30) / 60;
    if (minutes < 60) return grouped(minutes) + " min";
    QString text = grouped(minutes / 60) + " h";
    if (minutes % 60 != 0) text += " " + grouped(minutes % 60) + " min";
    return text;
}

// The window's title, and what its heading says while an item runs.
struct Words {
    const char* title;
    const char* doing;
};

Words words_of(Action action) {
    switch (action) {
        case Action::extract:
            return {"Extract \u2013 Ostrel", "Extracting "};
        case Action::pack:
            return {"Pack \u2013 Ostrel", "Packing "};
        case Action::salvage:
            return {"Recover \u2013 Ostrel", "Recovering intact files from "};
        case Action::verify:
            break;
    }
    return {"Verify \u2013 Ostrel", "Verifying "};
}

}  // namespace

TaskWindow::TaskWindow(Action action, std::vector<std::string> paths, QWidget* parent)
    : QDialog(parent), action_(action), paths_(std::move(paths)) {
    open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    setWindowTitle(words_of(action).title);
    setWindowIcon(window_icon());
    setMinimumWidth(WINDOW_WIDTH);
    // A small dialog: nothing to gain from filling the screen.
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);

    heading_ = new QLabel(this);
    QFont heading_font = heading_->font();
    heading_font.setPointSize(HEADING_POINT_SIZE);
    heading_font.setBold(true);
    heading_->setFont(heading_font);
    heading_->setWordWrap(true);
    // The outcome takes the focus when the run ends, so that a screen reader says it (Qt's
    // AT-SPI bridge passes no alert on, only focus), and its text can be copied.
    heading_->setFocusPolicy(Qt::TabFocus);
    heading_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    counter_ = new QLabel(this);
    counter_->setVisible(item_count() > 1);
    where_ = new QLabel(this);
    where_->setWordWrap(true);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, BAR_STEPS);
    bar_->setValue(0);
    detail_ = new QLabel(this);
    results_ = new QPlainTextEdit(this);
    results_->setReadOnly(true);
    results_->setVisible(false);
    // Alt-key shortcuts, as every dialog button has them.
    show_button_ = new QPushButton("&Show in Folder", this);
    show_button_->setVisible(false);
    close_button_ = new QPushButton("&Cancel", this);
    recover_button_ = new QPushButton("&Recover Intact Files", this);
    recover_button_->setVisible(false);
    recover_button_->setAutoDefault(false);
    // Return must not cancel a job by accident: no button is the default while one runs.
    show_button_->setAutoDefault(false);
    close_button_->setAutoDefault(false);

    give_voice(bar_, {"Progress", "Bytes done of the item at hand"});
    give_voice(results_, {"Outcome", "What each item made, or why it failed"});
    give_voice(show_button_, {"Show in Folder", "Opens the file manager where the result is"});
    give_voice(close_button_, {"Cancel", "Stops the job and removes what it has made"});
    give_voice(recover_button_, {"Recover Intact Files",
                                 "Writes every file that still matches its digest into a new folder"});
    connect(recover_button_, &QPushButton::clicked, this, &TaskWindow::recover);

    connect(close_button_, &QPushButton::clicked, this, &TaskWindow::reject);
    connect(show_button_, &QPushButton::clicked, this, &TaskWindow::show_in_folder);

    auto* top = new QHBoxLayout;
    top->addWidget(heading_, 1);
    top->addWidget(counter_, 0, Qt::AlignTop);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(recover_button_);
    buttons->addWidget(show_button_);
    buttons->addWidget(close_button_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(where_);
    layout->addWidget(bar_);
    layout->addWidget(detail_);
    layout->addWidget(results_, 1);
    layout->addLayout(buttons);
}

TaskWindow::~TaskWindow() {
    cancel_ = true;
    if (worker_.joinable()) worker_.join();
}

void TaskWindow::start() {
    if (running_ || worker_.joinable()) return;
    running_ = true;
    try {
        worker_ = std::thread(&TaskWindow::work, this);
    } catch (const std::system_error& error) {
        // No thread, no job: end the run as a failed one, so the window doesn't wait forever.
        running_ = false;
        all_succeeded_ = false;
        summary_ = QString::fromUtf8(error.what());
        results_->appendPlainText(summary_);
        results_->setVisible(true);
        show_result();
    }
}

void TaskWindow::work() {
    for (int index = 0; index < item_count() && !cancel_; ++index) {
        QMetaObject::invokeMethod(
            this, [this, index] { item_started(index); }, Qt::QueuedConnection);
        auto on_progress = [this](const Progress& progress) {
            QMetaObject::invokeMethod(
                this, [this, progress] { item_progress(progress); }, Qt::QueuedConnection);
        };
        auto on_named = [this, index](const std::string& made) {
            QMetaObject::invokeMethod(
                this, [this, index, made] { item_named(index, made); }, Qt::QueuedConnection);
        };
        // Packing makes one archive of the whole selection.
        const Outcome outcome =
            action_ == Action::pack
                ? ostrel::task::run_selection(paths_, cancel_, on_progress, on_named, level_, into_, stem_)
                : ostrel::task::run_item(action_, paths_[index], cancel_, on_progress, on_named, 0, into_);
        QMetaObject::invokeMethod(
            this, [this, index, outcome] { item_ended(index, outcome); }, Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(this, &TaskWindow::run_ended, Qt::QueuedConnection);
}

int TaskWindow::item_count() const {
    return action_ == Action::pack ? 1 : int(paths_.size());
}

// The source of an item as its heading and its lines name it.
QString TaskWindow::item_name(int index) const {
    if (action_ == Action::pack && paths_.size() > 1)
        return grouped(paths_.size()) + " items";
    return name_of(paths_[index]);
}

void TaskWindow::item_started(int index) {
    heading_->setText(words_of(action_).doing + item_name(index));
    try {
        where_->setText("in " + shown(ostrel::front::place_of(paths_[index]).folder));
    } catch (const std::exception&) {
        where_->clear();  // the item itself says why it can't go on
    }
    counter_->setText(grouped(index + 1) + " of " +
                      grouped(item_count()));
    show_bar_state(false);
    bar_->setValue(0);
    detail_->clear();
    item_clock_.start();
    samples_.clear();
    give_voice(bar_, {"Progress", heading_->text()});
}

// The name the output really takes, "photos (2)" where "photos" was there already.
void TaskWindow::item_named(int index, const std::string& made) {
    if (!running_ || cancel_) return;
    heading_->setText(words_of(action_).doing + item_name(index) + " into " + shown(made));
    give_voice(bar_, {"Progress", heading_->text()});
}

void TaskWindow::item_progress(const Progress& progress) {
    if (progress.bytes_total > 0) {
        const auto done = std::min(progress.bytes_done, progress.bytes_total);
        bar_->setValue(int(done * BAR_STEPS / progress.bytes_total));
    }
    QString text = ostrel::qtkit::size_text(progress.bytes_done);
    if (progress.bytes_total > 0)
        text += " of " + ostrel::qtkit::size_text(progress.bytes_total);
    text += ", " + file_count(progress.files_done);

    const double now = double(item_clock_.elapsed()) / 1000;
    samples_.emplace_back(now, progress.bytes_done);
    while (samples_.size() > 2 && now - samples_[1].first >= PACE_WINDOW_SECONDS)
        samples_.pop_front();
    const auto [then, bytes_then] = samples_.front();
    const double span = now - then;
    if (span > 0 && progress.bytes_done >= bytes_then) {
        const QString paced = pace(span, double(progress.bytes_done - bytes_then) / span,
                                   progress.bytes_done, progress.bytes_total);
        if (!paced.isEmpty()) text += ", " + paced;
    }
    detail_->setText(text);
}

QString TaskWindow::pace(double seconds, double bytes_per_second, std::uint64_t done,
                         std::uint64_t total) {
    if (seconds < 1 || !(bytes_per_second > 0)) return {};
    QString text = QString::fromStdString(ostrel::front::human_bytes(bytes_per_second)) + "/s";
    if (total > done) text += ", about " + duration(double(total - done) / bytes_per_second) + " left";
    return text;
}

QStringList TaskWindow::describe(Action action, const Outcome& outcome) {
    QStringList lines;
    const QString made = shown(outcome.made);
    const QString moved = outcome.moved_away ? ", which has been moved away since" : "";
    if (outcome.end == Outcome::End::succeeded) {
        switch (action) {
            case Action::extract:
                lines << "Extracted " + with_size(file_count(outcome.files), outcome.bytes) +
                             " into " + made + moved;
                break;
            case Action::pack:
                lines << "Packed " + with_size(file_count(outcome.files), outcome.bytes) +
                             " into " + made;
                for (const std::string& line : outcome.not_kept)
                    lines << QString::fromStdString(line);
                break;
            case Action::verify:
                lines << "Verified " + with_size(file_count(outcome.files), outcome.bytes) +
                             " in " + made + ": all intact";
                break;
            case Action::salvage:
                lines << "Recovered " +
                             with_size(QString::fromStdString(ostrel::front::recovered_count(
                                           outcome.files, outcome.found, outcome.counted)),
                                       outcome.bytes) +
                             " into " + made + moved;
                for (const std::string& line : outcome.lost) lines << QString::fromStdString(line);
                break;
        }
        return lines;
    }
    for (const std::string& path : outcome.corrupt)
        lines << "File corruption detected in " + shown(path);
    if (outcome.end == Outcome::End::cancelled)
        lines << "Cancelled";
    else
        lines << QString::fromStdString(outcome.error);
    if (action == Action::verify) return lines;
    if (!outcome.left.empty()) {
        lines << QString::fromStdString(outcome.left_reason);
    } else {
        lines << "Nothing stays on disk.";
    }
    return lines;
}

void TaskWindow::item_ended(int index, const Outcome& outcome) {
    const bool succeeded = outcome.end == Outcome::End::succeeded;
    if (outcome.end == Outcome::End::failed) show_bar_state(true);
    if (!succeeded) {
        all_succeeded_ = false;
        ++failures_;
    }
    if (outcome.end == Outcome::End::cancelled)
        cancelled_ = true;
    else
        ++ended_;
    if (!outcome.left.empty()) left_something_ = true;
    if (outcome.damaged) damaged_.push_back(paths_[index]);
    if (succeeded) {
        bar_->setValue(BAR_STEPS);
        // What came back, where a percentage would say nothing of what was lost.
        if (action_ == Action::salvage)
            bar_->setFormat("Recovered " + QString::fromStdString(ostrel::front::recovered_count(
                                               outcome.files, outcome.found, outcome.counted)));
        if (action_ != Action::verify) {
            const std::string made = outcome.folder + "/" + outcome.made;
            made_paths_.push_back(made);
            made_names_ << shown(outcome.made);
            // Where no file manager selects it: an extracted folder opens as itself; an
            // archive is shown in its folder.
            result_path_ = action_ == Action::pack ? outcome.folder : made;
        }
    }
    // A cancel that left nothing needs no report: the window is about to close.
    if (outcome.end == Outcome::End::cancelled && outcome.left.empty()) return;
    QStringList lines = describe(action_, outcome);
    // The line that sums the item up: what was made, or why it failed, not the corrupt
    // files named before it.
    summary_ = succeeded ? lines.front() : QString::fromStdString(outcome.error);
    // With several items, each outcome says which source it is about.
    if (item_count() > 1) lines.prepend(item_name(index) + ":");
    results_->appendPlainText(lines.join('\n'));
    results_->setVisible(true);
    fit_results();
}

// A bar stopped short in its usual colour reads as a job still running; in the error
// colour, as most styles draw a failed transfer, it reads as stopped. The property lets a
// test, and a style sheet, tell the state apart.
void TaskWindow::show_bar_state(bool failed) {
    bar_->setProperty("failed", failed);
    QPalette palette = bar_->palette();
    palette.setColor(QPalette::Highlight, failed ? QColor(0xc0, 0x1c, 0x28) : QPalette().color(QPalette::Highlight));
    bar_->setPalette(palette);
    bar_->setFormat(failed ? "Failed at %p%" : "%p%");
}

void TaskWindow::run_ended() {
    if (worker_.joinable()) worker_.join();
    running_ = false;
    // A cancel that came between two items ended none of them, yet the rest never ran.
    if (cancel_ && ended_ < item_count()) {
        cancelled_ = true;
        all_succeeded_ = false;
    }
    emit all_done();
    // With nothing left behind there is nothing to tell; what earlier items made, the
    // user would not know stays unless told.
    if (cancelled_ && !left_something_ && made_names_.isEmpty()) {
        QDialog::reject();
        return;
    }
    show_result();
}

void TaskWindow::show_result() {
    if (item_count() == 1) {
        heading_->setText(summary_);
    } else if (cancelled_) {
        heading_->setText("Cancelled after " + grouped(ended_) + " of " +
                          grouped(item_count()) + " items");
        if (!made_names_.isEmpty()) {
            results_->appendPlainText("What the earlier items made stays on disk: " +
                                      made_names_.join(", "));
            fit_results();
        }
    } else if (all_succeeded_) {
        heading_->setText("Done: " + grouped(item_count()) + " items");
    } else {
        heading_->setText(grouped(failures_) + " of " +
                          grouped(item_count()) + " items failed");
    }
    counter_->setVisible(false);
    detail_->clear();
    show_button_->setVisible(!made_paths_.empty());
    recover_button_->setVisible(!damaged_.empty());
    close_button_->setText("C&lose");
    close_button_->setEnabled(true);
    give_voice(close_button_, {"Close", "Closes this window"});
    // Return still takes Close, as the default button, from the heading.
    close_button_->setDefault(true);
    grow_to_fit();
    heading_->setFocus(Qt::OtherFocusReason);
}

// Where the desktop's file manager takes the call, it shows the new items selected; else
// the folder opens as before. A single item that succeeded leaves nothing more to read, so
// the window goes once the folder is on its way, as the desktops' own progress windows do
// after their "Show" button.
void TaskWindow::show_in_folder() {
    const bool close_after = item_count() == 1 && all_succeeded_;
    show_button_->setEnabled(false);
    ostrel::task::show_items(made_paths_, this, [this, close_after](bool shown) {
        if (!shown) open_url(QUrl::fromEncoded(ostrel::task::file_uri(result_path_)));
        show_button_->setEnabled(true);
        if (close_after) accept();
    });
}

void TaskWindow::fit_results() {
    // The document's own layout, at the width it has now, so that wrapped lines count as
    // the box draws them.
    const QTextDocument* document = results_->document();
    const QAbstractTextDocumentLayout* layout = document->documentLayout();
    qreal lines_height = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        lines_height += layout->blockBoundingRect(block).height();
    // The last block's height takes in the margin below it, so the most does too.
    const qreal most = RESULT_LINES * QFontMetrics(results_->font()).lineSpacing() +
                       document->documentMargin();
    const QMargins frame = results_->contentsMargins();
    // The margin above the first line, and the pixel that the box wants to spare below the
    // last before it counts that line as shown and needs no scroll bar.
    results_->setMinimumHeight(int(std::ceil(std::min(lines_height, most) +
                                             document->documentMargin())) +
                               1 + frame.top() + frame.bottom());
    grow_to_fit();
}

// The dialog's own minimum width keeps the layout from growing the window as the lines
// come, and the list would then be drawn over the buttons.
void TaskWindow::grow_to_fit() {
    layout()->activate();
    const int needed = layout()->minimumSize().height();
    if (height() < needed) resize(width(), needed);
}

void TaskWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Lines wrap anew at another width.
    if (results_->isVisible()) fit_results();
}

void TaskWindow::recover() {
    if (running_ || damaged_.empty()) return;
    action_ = Action::salvage;
    paths_ = std::exchange(damaged_, {});
    cancelled_ = false;
    all_succeeded_ = true;
    failures_ = 0;
    ended_ = 0;
    // A run cancelled after an earlier item's damage must not stop this one before it starts.
    cancel_ = false;
    result_path_.clear();
    made_paths_.clear();
    made_names_.clear();
    setWindowTitle(words_of(action_).title);
    recover_button_->setVisible(false);
    show_button_->setVisible(false);
    counter_->setVisible(paths_.size() > 1);
    close_button_->setText("&Cancel");
    close_button_->setDefault(false);
    give_voice(close_button_, {"Cancel", "Stops the job and removes what it has made"});
    start();
}

void TaskWindow::cancel() {
    if (!running_) return;
    cancel_ = true;
    heading_->setText("Cancelling\u2026");
    close_button_->setEnabled(false);
}

// Escape, the Cancel or Close button, and the window manager's close button all arrive here.
void TaskWindow::reject() {
    if (running_) {
        cancel();
        return;
    }
    QDialog::reject();
}

// The window manager's close request acts as Cancel: the window goes once the job has
// removed what it made, so nothing half-written is left behind an open window.
void TaskWindow::closeEvent(QCloseEvent* event) {
    if (running_) {
        cancel();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}
