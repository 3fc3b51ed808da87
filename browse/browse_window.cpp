#include "browse/browse_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDrag>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QMimeDatabase>
#include <QSettings>
#include <QStandardPaths>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <malloc.h>

#include <filesystem>
#include <memory>

#include "front/beside.h"
#include "front/room.h"
#include "qtkit/window_kit.h"
#include "qtkit/words.h"

namespace ostrel::browse {

namespace {

using Node = ArchiveTree::Node;

// The bar counts in thousandths of the job, not in bytes, since QProgressBar holds an int and an
// archive's byte count may not fit in one.
constexpr int BAR_STEPS = 1000;
constexpr int FILTER_PAUSE_MS = 120;  // typing faster than this filters once
constexpr int WINDOW_WIDTH = 760;
constexpr int WINDOW_HEIGHT = 520;
constexpr int NAME_WIDTH = 360;
// How often the window looks whether to tell the view of the rows read meanwhile, and how
// long it waits at most: rows appear as they come, and a million rows are not laid out
// again every few moments.
constexpr int TELL_EVERY_MS = 300;
constexpr int TELL_AT_LEAST_MS = 1000;
constexpr int LARGE_BLOCK = 1024 * 1024;

using qtkit::counted;
using qtkit::grouped;
using qtkit::shown;

// The memory freed once the table is whole (the batches, the tree's index of names, the
// copies growing lists left behind) goes back to the system, not to the next peak.
void release_free_memory() { ::malloc_trim(0); }

// Lists the paths with commas and ends in an ellipsis where `total` says there are more than were
// handed over: with 5 paths and a total of 12, the five names are followed by the ellipsis; with 5
// and 5 there is none.
QString joined(const std::vector<std::string>& paths, std::size_t total) {
    QStringList names;
    for (const std::string& path : paths) names << shown(path);
    QString text = names.join(", ");
    if (total > paths.size()) text += "\u2026";
    return text;
}

}  // namespace

// Return opens or closes a folder and asks for a file to be opened. What has no children counts as
// a file here, so an empty folder sends open_requested too; open_current turns it away, because
// open_target gives ROOT for it.
void ContentsView::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
        // The cursor may stand in another column, while children and the expanded state belong to
        // column 0.
        const QModelIndex index = currentIndex().siblingAtColumn(0);
        if (model()->hasChildren(index)) {
            setExpanded(index, !isExpanded(index));
        } else {
            emit open_requested();
        }
        // The key stops here: passed on to QTreeView, it could set off the view's own activation
        // as well.
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
}

// Takes the place of Qt's drag, which would begin at once with data from the model. The files have
// to be extracted first, so the window is asked to prepare them and starts the drag itself; the
// actions offered are ignored, as drag_out only copies.
void ContentsView::startDrag(Qt::DropActions) { emit drag_requested(); }

BrowseWindow::BrowseWindow(std::string archive, QWidget* parent)
    : QMainWindow(parent), archive_(std::move(archive)) {
    // Blocks of this size and more are mapped apart and unmapped when freed, and grow in
    // place: the view's list of a million rows grows without a second copy, and the lists
    // the listing hands over leave no holes that count as used. The window is the process.
    ::mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK);
    open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    // The programs GIO knows for the type, by their names, as "gio mime" lists them.
    choose_application = [this](const QString& type, std::function<void(const QString&)> chosen) {
        QProcess gio;
        gio.start("gio", {"mime", type});
        gio.waitForFinished(10000);
        QStringList names, files;
        bool registered = false;
        for (const QString& line : QString::fromUtf8(gio.readAllStandardOutput()).split('\n')) {
            if (!line.startsWith('\t')) {
                registered = line.startsWith("Registered applications");
                continue;
            }
            const QString id = line.trimmed();
            const QString file = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, id);
            if (!registered || file.isEmpty() || files.contains(file)) continue;
            QSettings entry(file, QSettings::IniFormat);
            names << entry.value("Desktop Entry/Name", id).toString();
            files << file;
        }
        if (files.isEmpty()) {
            say("No program on this desktop opens " + type);
            return chosen({});
        }
        bool ok = false;
        const QString name = QInputDialog::getItem(this, "Open With", "Open with:", names, 0, false, &ok);
        chosen(ok ? files.value(names.indexOf(name)) : QString());
    };
    // xdg-open, waited for: Qt's own opening says only that it could start the opener, and
    // an opener that finds no program for the file fails after that (status 3, "no method
    // available"), which the user must hear instead of "Opened".
    open_file = [this](const QString& path, std::function<void(const QString&)> done) {
        auto* opener = new QProcess(this);
        opener->setProgram("xdg-open");
        opener->setArguments({path});
        opener->setStandardInputFile(QProcess::nullDevice());
        connect(opener, &QProcess::errorOccurred, this, [opener, done](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart) return;
            opener->deleteLater();
            done("xdg-open could not be started: " + opener->errorString());
        });
        connect(opener, &QProcess::finished, this, [opener, done](int code, QProcess::ExitStatus status) {
            opener->deleteLater();
            if (status == QProcess::NormalExit && code == 0) return done({});
            const QString said =
                QString::fromLocal8Bit(opener->readAllStandardError()).trimmed().section('\n', -1);
            done((status == QProcess::NormalExit ? "xdg-open ended with status " + QString::number(code)
                                                 : QString("xdg-open ended abnormally")) +
                 (said.isEmpty() ? QString() : ": " + said));
        });
        opener->start();
    };
    choose_folder = [this](const std::function<void(const QString&)>& chosen) {
        auto* dialog = new QFileDialog(this, "Extract into");
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setLabelText(QFileDialog::Accept, "Extract");
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setDirectory(QString::fromStdString(
            std::filesystem::absolute(archive_).parent_path().string()));
        connect(dialog, &QFileDialog::fileSelected, this, chosen);
        // open(), not exec(): the accessibility call that pressed the button returns at once.
        dialog->open();
    };

    const QString name = shown(std::filesystem::path(archive_).filename().string());
    setWindowTitle(name + " \u2014 Ostrel");
    setWindowIcon(window_icon());
    resize(WINDOW_WIDTH, WINDOW_HEIGHT);

    model_ = new TreeModel(this);
    view_ = new ContentsView(this);
    view_->setModel(model_);
    view_->setUniformRowHeights(true);  // a million rows are laid out without asking each
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setDragEnabled(true);
    view_->setDragDropMode(QAbstractItemView::DragOnly);
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    view_->setAllColumnsShowFocus(true);
    view_->header()->setSortIndicator(TreeModel::NAME_COLUMN, Qt::AscendingOrder);
    view_->header()->setSectionResizeMode(QHeaderView::Interactive);
    view_->setColumnWidth(TreeModel::NAME_COLUMN, NAME_WIDTH);
    give_voice(view_, {"Archive contents",
                       "The files and folders in the archive, as extraction lays them out"});

    filter_ = new QLineEdit(this);
    filter_->setPlaceholderText("Filter");
    filter_->setClearButtonEnabled(true);
    give_voice(filter_, {"Filter", "Shows only the entries whose path holds this text, ignoring case"});
    tell_timer_ = new QTimer(this);
    tell_timer_->setSingleShot(true);
    tell_timer_->setInterval(TELL_EVERY_MS);
    connect(tell_timer_, &QTimer::timeout, this, [this] {
        // The view lays out every row again each time it is told of more, so it is told
        // once what waits is as much as what it shows: the layouts of a million rows add
        // up to two million, not one each 300 ms. It waits a second at most.
        const std::size_t shown = model_->told_nodes(), waiting = model_->tree().nodes() - shown;
        if (waiting < shown && since_told_.elapsed() < TELL_AT_LEAST_MS) {
            set_status(summary_of(model_->tree()));
            tell_timer_->start();
            return;
        }
        model_->tell();
        since_told_.restart();
        set_status(summary_of(model_->tree()));
    });
    since_told_.start();
    filter_timer_ = new QTimer(this);
    filter_timer_->setSingleShot(true);
    filter_timer_->setInterval(FILTER_PAUSE_MS);
    connect(filter_, &QLineEdit::textChanged, filter_timer_, qOverload<>(&QTimer::start));
    connect(filter_timer_, &QTimer::timeout, this, [this] {
        model_->set_filter(filter_->text());
        closed_by_user_.clear();
        // A narrowed tree is read by its matches, so they are shown opened out, a screenful
        // at a time.
        open_shown_folders();
        if (filter_->text().isEmpty()) {
            set_status(summary_of(model_->tree()));
        } else {
            std::uint64_t matches = 0;
            for (Node node = 1; node < model_->tree().nodes(); ++node)
                if (!model_->tree().is_folder(node) && model_->is_shown(node)) ++matches;
            set_status(grouped(matches) + (matches == 1 ? " file matches" : " files match") + " \u201c" +
                       filter_->text() + "\u201d");
        }
        update_actions();
    });

    problem_ = new QLabel(this);
    problem_->setWordWrap(true);
    problem_->setVisible(false);
    problem_->setStyleSheet("QLabel { background: #fff3cd; color: #5c3c00; padding: 6px; "
                            "border: 1px solid #e0c060; }");
    give_voice(problem_, {"Problem", "What stops the archive from being extracted as a whole"});

    status_ = new QLabel(this);
    outcome_ = new QLabel(this);
    outcome_->setWordWrap(true);
    outcome_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    give_voice(outcome_, {"Outcome", "How the last action ended"});
    bar_ = new QProgressBar(this);
    bar_->setRange(0, BAR_STEPS);
    bar_->setVisible(false);
    give_voice(bar_, {"Progress", "How far the job at hand has got"});
    cancel_button_ = new QPushButton("Cancel", this);
    cancel_button_->setVisible(false);
    cancel_button_->setAutoDefault(false);
    give_voice(cancel_button_, {"Cancel", "Stops the job and removes what it has made"});
    show_button_ = new QPushButton("Show in Folder", this);
    show_button_->setVisible(false);
    show_button_->setAutoDefault(false);
    give_voice(show_button_, {"Show in Folder", "Opens the file manager where the files were extracted"});
    connect(cancel_button_, &QPushButton::clicked, this, &BrowseWindow::cancel);
    recover_button_ = new QPushButton("&Recover Intact Files", this);
    recover_button_->setVisible(false);
    recover_button_->setAutoDefault(false);
    give_voice(recover_button_, {"Recover Intact Files",
                                 "Writes every file that still matches its digest into a new folder beside the archive"});
    connect(recover_button_, &QPushButton::clicked, this, &BrowseWindow::recover);
    connect(show_button_, &QPushButton::clicked, this,
            [this] { open_url(QUrl::fromLocalFile(result_folder_)); });

    auto* toolbar = addToolBar("Actions");
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The ellipsis is one character: Qt drops "..." from the end of an action's name.
    extract_all_ = toolbar->addAction(style()->standardIcon(QStyle::SP_DialogSaveButton), "Extract All\u2026");
    extract_selected_ = toolbar->addAction(style()->standardIcon(QStyle::SP_DialogSaveButton),
                                           "Extract Selected\u2026");
    open_ = toolbar->addAction(style()->standardIcon(QStyle::SP_DialogOpenButton), "Open");
    open_with_ = toolbar->addAction(style()->standardIcon(QStyle::SP_DialogOpenButton), "Open With\u2026");
    verify_ = toolbar->addAction(style()->standardIcon(QStyle::SP_DialogApplyButton), "Verify");
    const std::pair<QAction*, const char*> descriptions[] = {
        {extract_all_, "Extracts every file into a folder you choose, replacing nothing"},
        {extract_selected_, "Extracts the selected files and folders into a folder you choose, replacing nothing"},
        {open_, "Checks the file's digest and opens it in its own program"},
        {open_with_, "Checks the file's digest and opens it in a program you choose"},
        {verify_, "Checks every file's digest and marks the corrupt ones"},
    };
    // Ctrl+E extracts, as in KDE's archiver; the rest are Qt's standard keys where it has
    // one (Open), and a letter of the action's own otherwise (T for test). Each shows in
    // its tooltip, so that the mouse teaches the keyboard.
    const std::pair<QAction*, QKeySequence> keys[] = {
        {extract_all_, QKeySequence(Qt::CTRL | Qt::Key_E)},
        {extract_selected_, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E)},
        {open_, QKeySequence::Open},
        {open_with_, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O)},
        {verify_, QKeySequence(Qt::CTRL | Qt::Key_T)},
    };
    for (const auto& [action, key] : keys) {
        action->setShortcut(key);
        action->setShortcutContext(Qt::WindowShortcut);
    }
    for (const auto& [action, description] : descriptions) {
        const QString keyed = QString(description) + " (" +
                              action->shortcut().toString(QKeySequence::NativeText) + ")";
        action->setToolTip(keyed);
        // A toolbar's buttons take no focus of their own; Tab must reach them too.
        if (QWidget* button = toolbar->widgetForAction(action)) {
            button->setFocusPolicy(Qt::TabFocus);
            give_voice(button, {action->text(), keyed});
        }
    }
    // Queued: the accessibility call that pressed a button returns before the window
    // changes around it (a chooser, the bar, a new outcome), so a screen reader is never
    // left waiting, nor answered about widgets that have just moved.
    connect(extract_all_, &QAction::triggered, this, &BrowseWindow::extract_all, Qt::QueuedConnection);
    connect(extract_selected_, &QAction::triggered, this, &BrowseWindow::extract_selected,
            Qt::QueuedConnection);
    connect(open_, &QAction::triggered, this, &BrowseWindow::open_current, Qt::QueuedConnection);
    connect(open_with_, &QAction::triggered, this, &BrowseWindow::open_with, Qt::QueuedConnection);
    connect(verify_, &QAction::triggered, this, &BrowseWindow::verify, Qt::QueuedConnection);

    connect(view_, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        if (!model_->hasChildren(index.siblingAtColumn(0))) open_current();
    });
    connect(view_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { open_shown_folders(); });
    connect(view_, &QTreeView::collapsed, this,
            [this](const QModelIndex& index) { closed_by_user_.push_back(model_->node_of(index)); });
    connect(view_, &ContentsView::open_requested, this, &BrowseWindow::open_current);
    connect(view_, &ContentsView::drag_requested, this, &BrowseWindow::drag_out);
    connect(view_, &QWidget::customContextMenuRequested, this, &BrowseWindow::show_context_menu);
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &BrowseWindow::update_actions);
    connect(view_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &BrowseWindow::update_actions);

    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this] {
        filter_->setFocus(Qt::ShortcutFocusReason);
        filter_->selectAll();
    });
    auto* escape = new QShortcut(Qt::Key_Escape, this);
    connect(escape, &QShortcut::activated, this, [this] {
        if (is_busy())
            cancel();
        else
            filter_->clear();
    });
    auto* close_window = new QShortcut(QKeySequence::Close, this);
    connect(close_window, &QShortcut::activated, this, &QWidget::close);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(problem_);
    layout->addWidget(filter_);
    layout->addWidget(view_, 1);
    auto* job_row = new QHBoxLayout;
    job_row->addWidget(bar_, 1);
    job_row->addWidget(cancel_button_);
    layout->addLayout(job_row);
    layout->addWidget(outcome_);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(status_, 1);
    bottom->addWidget(recover_button_);
    bottom->addWidget(show_button_);
    layout->addLayout(bottom);
    setCentralWidget(central);
    // Tab goes from the actions to the filter and the tree, as the eye reads the window.
    QWidget* previous = nullptr;
    for (QAction* action : {extract_all_, extract_selected_, open_, open_with_, verify_}) {
        QWidget* button = toolbar->widgetForAction(action);
        if (previous && button) setTabOrder(previous, button);
        if (button) previous = button;
    }
    if (previous) setTabOrder(previous, filter_);
    setTabOrder(filter_, view_);
    // Shift+F10 is the context menu's key where the keyboard has no Menu key, as on most
    // laptops; it opens at the current row.
    auto* context_key = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), view_);
    context_key->setContext(Qt::WidgetWithChildrenShortcut);
    connect(context_key, &QShortcut::activated, this, [this] {
        const QRect row = view_->visualRect(view_->currentIndex());
        show_context_menu(row.isValid() ? row.center() : QPoint(0, 0));
    });
    // Qt's own buttons inside the filter and the toolbar come without names.
    for (QToolButton* button : filter_->findChildren<QToolButton*>())
        give_voice(button, {"Clear Filter", "Empties the filter and shows every entry"});
    for (QToolButton* button : toolbar->findChildren<QToolButton*>())
        if (button->defaultAction() == nullptr)
            give_voice(button, {"More Actions", "Shows the actions that don't fit in the toolbar"});
    // Return in the filter goes on to what it kept.
    connect(filter_, &QLineEdit::returnPressed, this, [this] { view_->setFocus(Qt::TabFocusReason); });
    setAccessibleName(windowTitle());
    setAccessibleDescription("The contents of the archive " + name);
    update_actions();
}

BrowseWindow::~BrowseWindow() {
    stop_listing_ = true;
    batches_waiting_ = 0;
    batches_waiting_.notify_all();
    cancel_ = true;
    if (lister_.joinable()) lister_.join();
    if (job_.joinable()) job_.join();
    private_.reset();  // after the job that may be writing into it
}

void BrowseWindow::start() {
    if (lister_.joinable()) return;
    // Made at the start, so that the folders that killed windows left go now; where it
    // can't be made, Open and a drag try again and say why.
    try {
        private_folder();
    } catch (const std::exception&) {
    }
    set_status("Reading\u2026");
    lister_ = std::thread([this] {
        // Waits until no more than `most` of the messages posted wait for the window.
        const auto wait_for_window = [this](int waiting, int most) {
            while (waiting > most && !stop_listing_) {
                batches_waiting_.wait(waiting);
                waiting = batches_waiting_.load();
            }
        };
        const auto batch_read = [this, wait_for_window](std::vector<ListedEntry>&& batch) {
            // At most a few batches wait for this thread at a time: a listing that runs
            // ahead of the window would hold the whole table twice.
            const int waiting = batches_waiting_.fetch_add(1) + 1;
            auto shared = std::make_shared<std::vector<ListedEntry>>(std::move(batch));
            QMetaObject::invokeMethod(this, [this, shared] { take_batch(*shared); }, Qt::QueuedConnection);
            wait_for_window(waiting, BATCHES_AHEAD);
        };
        // The judging that follows goes on only once the window has shown the whole table
        // and let go of what it needed for adding to it.
        const auto table_read = [this, wait_for_window] {
            const int waiting = batches_waiting_.fetch_add(1) + 1;
            QMetaObject::invokeMethod(this, [this] { show_contents(); }, Qt::QueuedConnection);
            wait_for_window(waiting, 0);
        };
        const ListOutcome outcome = list_entries(archive_, stop_listing_, batch_read, table_read);
        QMetaObject::invokeMethod(this, [this, outcome] { listed(outcome); }, Qt::QueuedConnection);
    });
}

void BrowseWindow::take_batch(const std::vector<ListedEntry>& batch) {
    model_->add(batch);
    // Counted down only after the model has taken the rows, so the lister is held back by the
    // adding as well as by the queue.
    batches_waiting_.fetch_sub(1);
    batches_waiting_.notify_all();
    // Started only when it isn't running. Batches may come every 100 ms, and starting a 300 ms
    // timer again with each would put off telling the view for as long as they kept coming.
    if (!tell_timer_->isActive()) tell_timer_->start();
}

// Turns the growing table into the finished one: the timer stops so that no telling follows
// finish(), and sorting is turned on only now, so rows are not sorted again with each batch.
void BrowseWindow::show_contents() {
    tell_timer_->stop();
    model_->finish();
    view_->setSortingEnabled(true);
    set_status(summary_of(model_->tree()));
    if (view_->currentIndex().isValid() == false && model_->rowCount() > 0)
        view_->setCurrentIndex(model_->index(0, 0));
    release_free_memory();
    emit contents_shown();
    // The count goes down last, as it lets the lister go on to judging the paths: by then the
    // memory has been given back and those connected to contents_shown have been called. Each call
    // of this method must be matched by one count up beforehand.
    batches_waiting_.fetch_sub(1);
    batches_waiting_.notify_all();
}

void BrowseWindow::listed(const ListOutcome& outcome) {
    lister_.join();
    entries_ = outcome.entries;
    identity_ = outcome.identity;
    list_sound_ = outcome.problem.empty();
    // A listing that failed on the framing has shown nothing yet.
    if (!model_->finished()) {
        batches_waiting_.fetch_add(1);
        show_contents();
    }
    if (!outcome.problem.empty()) {
        problem_->setText(QString::fromStdString(outcome.problem));
        problem_->setVisible(true);
        give_voice(problem_, {problem_->text(), "What stops the archive from being extracted as a whole"});
    }
    update_actions();
    emit listing_ended();
}

void BrowseWindow::update_actions() {
    const bool idle = !is_busy() && !is_listing();
    const std::vector<Node> selected = selected_nodes();
    const Node current = open_target();
    extract_all_->setEnabled(idle && model_->tree().files() > 0);
    extract_selected_->setEnabled(idle && !selected.empty());
    // Under a filter the button says that it takes what is shown, and how much.
    QString text = "Extract Selected\u2026";
    if (!model_->filter().isEmpty() && !selected.empty()) {
        const std::size_t shown = chosen_nodes().size();
        text = "Extract " + grouped(shown) + " Shown\u2026";
        extract_selected_->setEnabled(idle && shown > 0);
    }
    if (extract_selected_->text() != text) {
        extract_selected_->setText(text);
        if (QWidget* button = findChild<QToolBar*>()->widgetForAction(extract_selected_))
            give_voice(button, {text, extract_selected_->toolTip()});
    }
    open_->setEnabled(idle && current != ArchiveTree::ROOT);
    open_with_->setEnabled(open_->isEnabled() && !model_->tree().is_folder(current));
    verify_->setEnabled(idle && model_->tree().files() > 0);
}

void BrowseWindow::set_status(const QString& text) {
    status_->setText(text);
    // A screen reader reads a label by its name: the line itself.
    give_voice(status_, {text, "How many files the archive holds, or what Verify found"});
}

// An empty text clears the line, and the spoken name falls back to "Outcome" so that the label
// isn't left without one.
void BrowseWindow::say(const QString& text) {
    outcome_->setText(text);
    give_voice(outcome_, {text.isEmpty() ? QString("Outcome") : text, "How the last action ended"});
}

// The selection comes in no promised order; sorting by node gives the same list however the rows
// were picked.
std::vector<Node> BrowseWindow::selected_nodes() const {
    std::vector<Node> nodes;
    for (const QModelIndex& index : view_->selectionModel()->selectedRows(0)) nodes.push_back(model_->node_of(index));
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

std::vector<std::string> BrowseWindow::paths_of(const std::vector<Node>& nodes) const {
    std::vector<std::string> paths;
    for (Node node : nodes) paths.push_back(model_->tree().path(node));
    return paths;
}

const std::string& BrowseWindow::private_folder() {
    if (!private_) private_ = std::make_unique<PrivateFolder>();
    return private_->path();
}

void BrowseWindow::show_context_menu(const QPoint& where) {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(open_);
    menu->addAction(open_with_);
    menu->addSeparator();
    menu->addAction(extract_selected_);
    menu->addAction(extract_all_);
    menu->addSeparator();
    menu->addAction(verify_);
    menu->popup(view_->viewport()->mapToGlobal(where));
}

// The sink is called off the window's thread and only posts. What a job reports is queued before
// its end is, so late progress can't move the bar of the next job.
ProgressSink BrowseWindow::progress_sink() {
    return [this](const Progress& progress) {
        QMetaObject::invokeMethod(this, [this, progress] { job_progress(progress); }, Qt::QueuedConnection);
    };
}

// Runs `work` on a thread of its own, then the function it returns on the window's thread. So
// `work` must take what it needs as copies and leave the widgets alone, while the function
// returned may use them. A call during another job is dropped without a word. An exception leaving
// `work` would end the program, so failures have to come back in its outcome.
void BrowseWindow::run_job(const QString& doing, std::function<std::function<void()>()> work) {
    if (is_busy()) return;
    // Lowered before the thread starts, or the new job would stop at its first check because the
    // one before was cancelled.
    cancel_ = false;
    show_button_->setVisible(false);
    bar_->setValue(0);
    bar_->setVisible(true);
    give_voice(bar_, {"Progress", doing});
    cancel_button_->setVisible(true);
    cancel_button_->setEnabled(true);
    say(doing);
    job_ = std::thread([this, work = std::move(work)] {
        std::function<void()> done = work();
        QMetaObject::invokeMethod(
            this,
            [this, done] {
                // Runs from the event loop, so not before run_job has returned and job_ holds the
                // thread. Joining comes first because a new thread can't be assigned to job_ while
                // the old one is joinable.
                job_.join();
                bar_->setVisible(false);
                cancel_button_->setVisible(false);
                done();
                update_actions();
                // Sent after `done`, so whoever waits for it, as drag_data does, finds the job's
                // result already handled.
                emit job_ended();
            },
            Qt::QueuedConnection);
    });
    update_actions();
}

void BrowseWindow::job_progress(const Progress& progress) {
    // 300 of 1,200 bytes gives 300 * 1000 / 1200 = 250 steps; multiplying first keeps the
    // whole-number division from giving 0. More bytes done than the total counts as full, and a
    // total of 0 leaves the bar where it is.
    if (progress.bytes_total > 0)
        bar_->setValue(int(std::min(progress.bytes_done, progress.bytes_total) * BAR_STEPS / progress.bytes_total));
}

// Only asks: the job notices at its next check and ends through run_job's usual path, which hides
// the button. A job past its last check still ends as succeeded, and its own message then replaces
// this one.
void BrowseWindow::cancel() {
    if (!is_busy()) return;
    cancel_ = true;
    cancel_button_->setEnabled(false);
    say("Cancelling\u2026");
}

void BrowseWindow::extract_all() {
    // The click arrives queued, so a job may have begun since; the action's state is asked again
    // before a chooser opens.
    if (!extract_all_->isEnabled()) return;
    choose_folder([this](const QString& folder) { extract_into(folder, {ArchiveTree::ROOT}); });
}

std::vector<Node> BrowseWindow::chosen_nodes() const {
    std::vector<Node> selected = selected_nodes();
    if (model_->filter().isEmpty()) return selected;
    const ArchiveTree& tree = model_->tree();
    std::vector<std::uint8_t> under(tree.nodes(), 0);
    for (Node node : selected) under[node] = 1;
    std::vector<Node> files;
    // Parents come before their children, so a mark goes down the tree in one pass.
    tree.walk([&](Node node, std::string_view) {
        if (!under[node] && !under[tree.parent(node)]) return;
        under[node] = 1;
        if (!tree.is_folder(node) && model_->is_shown(node)) files.push_back(node);
    });
    return files;
}

void BrowseWindow::open_shown_folders() {
    if (model_->filter().isEmpty()) return;
    // Each folder opened pushes the rows below it down; going again until nothing on screen
    // is closed opens a screenful whatever the tree's size.
    for (bool opened = true; opened;) {
        opened = false;
        const int bottom = view_->viewport()->height();
        for (QModelIndex index = view_->indexAt(QPoint(1, 1));
             index.isValid() && view_->visualRect(index).top() < bottom; index = view_->indexBelow(index)) {
            const QModelIndex name = index.siblingAtColumn(0);
            const Node node = model_->node_of(name);
            if (!model_->hasChildren(name) || view_->isExpanded(name) ||
                std::find(closed_by_user_.begin(), closed_by_user_.end(), node) != closed_by_user_.end())
                continue;
            view_->expand(name);
            opened = true;
        }
    }
}

void BrowseWindow::extract_selected() {
    if (!extract_selected_->isEnabled()) return;
    const std::vector<Node> chosen = chosen_nodes();
    choose_folder([this, chosen](const QString& folder) { extract_into(folder, chosen); });
}

void BrowseWindow::extract_into(const QString& folder, const std::vector<Node>& chosen) {
    if (folder.isEmpty() || is_busy()) return;
    const ArchiveTree& tree = model_->tree();
    // Every path the choice makes, to find what is there already before anything is written.
    std::vector<std::uint8_t> taken(tree.nodes(), 0);
    for (Node node : chosen) taken[node] = 1;
    std::vector<Target> targets;
    std::uint64_t needed = 0;
    tree.walk([&](Node node, std::string_view path) {
        if (!taken[node] && !taken[tree.parent(node)]) return;
        taken[node] = 1;
        targets.push_back({std::string(path), tree.is_folder(node)});
        if (!tree.is_folder(node)) needed += tree.size(node);
    });
    const bool all = chosen.size() == 1 && chosen.front() == ArchiveTree::ROOT;
    std::vector<std::string> chosen_paths;
    if (!all) chosen_paths = paths_of(chosen);
    const std::string destination = folder.toStdString();
    const QString shown_destination = shown(destination);
    // Room is looked for before anything is written, with what the tree says the choice holds.
    const std::string what = all ? std::filesystem::path(archive_).filename().string() : "The selection";
    if (const std::optional<std::string> refusal = front::lacking_room(what, needed, destination)) {
        say(QString("Extraction failed: ") + QString::fromStdString(*refusal));
        return;
    }
    run_job("Extracting into " + shown_destination + "\u2026",
            [this, destination, chosen_paths, targets = std::move(targets), shown_destination] {
                const ExtractOutcome outcome =
                    extract_choice(archive_, destination, chosen_paths, targets, cancel_, progress_sink());
                return std::function<void()>([this, outcome, destination, shown_destination] {
                    // Something went in, all or part: the folder is worth showing.
                    if (outcome.end == End::succeeded || outcome.moved > 0) {
                        result_folder_ = QString::fromStdString(destination);
                        show_button_->setVisible(true);
                    }
                    say(describe_extraction(outcome, shown_destination));
                });
            });
}

QString BrowseWindow::describe_extraction(const ExtractOutcome& outcome, const QString& destination) {
    if (outcome.end == End::succeeded)
        return "Extracted " + counted(outcome.files, "file", "files") + " into " + destination;
    if (outcome.end == End::cancelled) return "Cancelled: nothing was written into " + destination;
    if (!outcome.taken.empty()) {
        const QString taken = shown(outcome.taken) + (outcome.taken_reason.empty()
                                                          ? QString(" exists already")
                                                          : ": " + QString::fromStdString(outcome.taken_reason));
        if (outcome.moved == 0) return "Nothing was written into " + destination + ": " + taken;
        const std::uint64_t rest = outcome.files - outcome.moved;
        return "Extracted " + grouped(outcome.moved) + " of " + counted(outcome.files, "file", "files") + " into " +
               destination + "; " + taken + ": the other " + grouped(rest) + (rest == 1 ? " was" : " were") +
               " not written";
    }
    if (outcome.clash_count > 0)
        return "Nothing was written: " + grouped(outcome.clash_count) +
               (outcome.clash_count == 1 ? " path exists" : " paths exist") + " already in " + destination + ": " +
               joined(outcome.clashes, outcome.clash_count);
    return QString::fromStdString(outcome.error) + "\nNothing was written into " + destination;
}

// The one file selected, or else the file at the cursor; ROOT where neither is a file.
Node BrowseWindow::open_target() const {
    const std::vector<Node> selected = selected_nodes();
    // With no row or several selected, the cursor decides: of three selected files, the one it
    // stands on is opened.
    Node node = selected.size() == 1 ? selected.front() : model_->node_of(view_->currentIndex());
    const ArchiveTree& tree = model_->tree();
    // A node that is both a file and a folder, as entries "a" and "a/b" would make "a", isn't
    // offered for opening.
    return node != ArchiveTree::ROOT && tree.is_file(node) && !tree.is_folder(node) ? node : ArchiveTree::ROOT;
}

// The checked copy of `node` that Open and Open With… hand on, made in the private folder
// where there is room for it; `done` hears how it went, on the window's thread.
void BrowseWindow::copy_for_opening(Node node, std::function<void(const CopyOutcome&)> done) {
    const std::string path = model_->tree().path(node);
    const QString name = shown(path);
    std::string folder;
    try {
        folder = private_folder();
    } catch (const std::exception& e) {
        say(name + " was not opened: " + QString::fromStdString(e.what()));
        return;
    }
    // The copy goes to the user's cache, whose disk may still be full.
    if (const std::optional<std::string> refusal = front::lacking_room(
            std::filesystem::path(path).filename().string(), model_->tree().size(node),
            std::filesystem::path(folder).parent_path().string(), "is")) {
        say(name + " was not opened: " + QString::fromStdString(*refusal));
        return;
    }
    run_job("Checking " + name + "\u2026", [this, path, folder, done = std::move(done)] {
        const CopyOutcome outcome = copy_out(archive_, identity_, folder, {path}, true, cancel_, progress_sink());
        return std::function<void()>([outcome, done] { done(outcome); });
    });
}

void BrowseWindow::open_current() {
    if (!open_->isEnabled()) return;
    const Node node = open_target();
    const QString name = shown(model_->tree().path(node));
    copy_for_opening(node, [this, name](const CopyOutcome& outcome) {
        if (outcome.end == End::succeeded) {
            say("Opening " + name + ": its digest matches\u2026");
            open_file(QString::fromStdString(outcome.made.front()), [this, name](const QString& failure) {
                if (failure.isEmpty())
                    say("Opened " + name + ": its digest matches");
                else
                    say(name + " was not opened: " + failure);
            });
        } else if (outcome.end == End::cancelled) {
            say("Cancelled: " + name + " was not opened");
        } else if (outcome.kind == ErrorKind::DIGEST_MISMATCH && !outcome.changed) {
            say(name + " was not opened: it is corrupt: its content does not match its digest");
        } else {
            say(name + " was not opened: " + why_not_copied(outcome));
        }
    });
}

void BrowseWindow::open_with() {
    if (!open_with_->isEnabled()) return;
    const Node node = open_target();
    const std::string path = model_->tree().path(node);
    const QString name = shown(path);
    const QString type =
        QMimeDatabase().mimeTypeForFile(QString::fromStdString(path), QMimeDatabase::MatchExtension).name();
    choose_application(type, [this, node, name](const QString& program) {
        if (program.isEmpty()) return;
        copy_for_opening(node, [this, name, program](const CopyOutcome& outcome) {
            if (outcome.end != End::succeeded) {
                say(name + " was not opened: " + why_not_copied(outcome));
                return;
            }
            // gio launch reports whether the program started, which Open's opener does too.
            auto* launcher = new QProcess(this);
            const QString copy = QString::fromStdString(outcome.made.front());
            connect(launcher, &QProcess::finished, this, [this, launcher, name](int code, QProcess::ExitStatus status) {
                launcher->deleteLater();
                if (status == QProcess::NormalExit && code == 0)
                    say("Opened " + name + ": its digest matches");
                else
                    say(name + " was not opened: " +
                        QString::fromLocal8Bit(launcher->readAllStandardError()).trimmed());
            });
            launcher->start("gio", {"launch", program, copy});
        });
    });
}

// Why a copy for Open or a drag was not made, in Open's words and not extraction's.
QString BrowseWindow::why_not_copied(const CopyOutcome& outcome) const {
    if (outcome.changed)
        return shown(std::filesystem::path(archive_).filename().string()) + " changed since it was opened; reopen it";
    return QString::fromStdString(outcome.reason);
}

void BrowseWindow::drag_out() {
    std::unique_ptr<QMimeData> data = drag_data();
    if (!data) return;
    auto* drag = new QDrag(view_);
    // Something to carry under the pointer: the icon of what goes, one file or several.
    const int count = int(data->urls().size());
    // The drag takes ownership of the data, so the URLs had to be counted before it was released.
    drag->setMimeData(data.release());
    drag->setPixmap(style()->standardIcon(count == 1 ? QStyle::SP_FileIcon : QStyle::SP_DirIcon).pixmap(32));
    // Returns when the drag is over. The copies are kept even then, as the receiver may read them
    // only after the drop; they go with the private folder.
    drag->exec(Qt::CopyAction);
}

std::unique_ptr<QMimeData> BrowseWindow::drag_data() {
    const std::vector<Node> nodes = selected_nodes();
    if (nodes.empty() || is_busy() || is_listing()) return nullptr;
    std::string folder;
    try {
        folder = private_folder();
    } catch (const std::exception& e) {
        say("Nothing was dragged: " + QString::fromStdString(e.what()));
        return nullptr;
    }
    const std::vector<std::string> paths = paths_of(nodes);
    std::uint64_t needed = 0;
    for (Node node : nodes) needed += model_->tree().size(node);
    const std::string what =
        nodes.size() == 1 ? std::filesystem::path(paths.front()).filename().string() : "The selection";
    if (const std::optional<std::string> refusal = front::lacking_room(
            what, needed, std::filesystem::path(folder).parent_path().string(), nodes.size() == 1 ? "is" : "holds")) {
        say("Nothing was dragged: " + QString::fromStdString(*refusal));
        return nullptr;
    }
    auto made = std::make_shared<CopyOutcome>();
    // One file alone is copied as Open copies it: of a compressed archive, from its own
    // frames, where extraction would decompress them all.
    const ArchiveTree& tree = model_->tree();
    const bool one_file = nodes.size() == 1 && tree.is_file(nodes.front()) && !tree.is_folder(nodes.front());
    // The copies are made while the button is held, with the bar moving; the drag starts
    // once they are whole, so a drop only ever gets checked files.
    QEventLoop wait;
    connect(this, &BrowseWindow::job_ended, &wait, &QEventLoop::quit);
    run_job("Preparing the files to drag\u2026", [this, paths, folder, made, one_file] {
        *made = copy_out(archive_, identity_, folder, paths, one_file, cancel_, progress_sink());
        return std::function<void()>([] {});
    });
    if (!is_busy()) return nullptr;
    wait.exec();
    if (made->end != End::succeeded) {
        say(made->end == End::cancelled ? QString("Cancelled: nothing was dragged")
                                        : "Nothing was dragged: " + why_not_copied(*made));
        return nullptr;
    }
    QList<QUrl> urls;
    for (const std::string& path : made->made) urls << QUrl::fromLocalFile(QString::fromStdString(path));
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    say(QString());
    return data;
}

void BrowseWindow::verify() {
    if (!verify_->isEnabled()) return;
    model_->set_damaged({});
    recover_button_->setVisible(false);
    const std::uint64_t entries = entries_;
    run_job("Verifying every file\u2026", [this, entries] {
        const VerifyOutcome outcome = verify_all(archive_, entries, cancel_, progress_sink());
        return std::function<void()>([this, outcome] {
            if (outcome.end == End::cancelled) {
                say("Cancelled: verification did not finish");
                return;
            }
            std::vector<Node> damaged;
            for (const std::string& path : outcome.damaged) {
                const Node node = model_->tree().find(path);
                if (node != ArchiveTree::NONE) damaged.push_back(node);
            }
            model_->set_damaged(damaged);
            if (!damaged.empty()) view_->scrollTo(model_->index_of(damaged.front()));
            const std::uint64_t files = model_->tree().files();
            if (outcome.end == End::failed) {
                say(QString::fromStdString(outcome.error));
            } else {
                say(QString());
            }
            recover_button_->setVisible(outcome.recoverable);
            if (outcome.end == End::succeeded && damaged.empty()) {
                set_status("All " + grouped(files) + (files == 1 ? " file matches its digest" : " files match their digests"));
            } else if (!damaged.empty()) {
                // The verb agrees with what is counted: "1 of 5 files is corrupt".
                set_status(grouped(damaged.size()) + " of " + counted(files, "file", "files") +
                           (damaged.size() == 1 ? " is corrupt" : " are corrupt"));
            }
        });
    });
}

// The task window recovers, as it does after a damaged extraction: into a new folder beside
// the archive, with its own progress, Cancel and Show in Folder. The one installed beside
// this program is taken first, so that a build tree runs its own.
void BrowseWindow::recover() {
    QString task = QCoreApplication::applicationDirPath() + "/ostrel-task";
    if (!QFileInfo(task).isExecutable()) task = "ostrel-task";
    if (QProcess::startDetached(task, {"recover", "--", QString::fromStdString(archive_)}))
        say("Recovering the intact files into a new folder beside the archive");
    else
        say("Recover Intact Files failed: ostrel-task could not be started");
}

// Raises both flags and doesn't wait, so the window closes at once while the threads wind down;
// joining them is left to the destructor.
void BrowseWindow::closeEvent(QCloseEvent* event) {
    stop_listing_ = true;
    cancel_ = true;
    QMainWindow::closeEvent(event);
}

}  // namespace ostrel::browse
