// The window a double-click on an archive opens: the archive's tree, a filter, and the jobs
// on it (extract all or a choice, open one file, drag out, verify), each on a worker thread
// that touches no widget and posts back to this one.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>
#include <QTreeView>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browse/browse_job.h"
#include "browse/tree_model.h"

class QAction;
class QLabel;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QPushButton;
class QTimer;

namespace ostrel::browse {

// The tree, with Enter for Open and a drag that first makes verified copies.
class ContentsView : public QTreeView {
    Q_OBJECT

  public:
    using QTreeView::QTreeView;

  signals:
    void open_requested();
    void drag_requested();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void startDrag(Qt::DropActions supported) override;
};

class BrowseWindow : public QMainWindow {
    Q_OBJECT

  public:
    // The archive's path is the bytes given, which need not be UTF-8.
    explicit BrowseWindow(std::string archive, QWidget* parent = nullptr);
    ~BrowseWindow() override;

    // Starts reading the archive's table. Called once, after the window is shown.
    void start();

    // How the window reaches the desktop ("Show in Folder", Open), and how it asks for a
    // folder; tests put their own here. choose_folder calls back with the folder chosen;
    // open_file calls back once the opener has ended, with what failed, or nothing.
    std::function<void(const QUrl&)> open_url;
    std::function<void(const QString& path, std::function<void(const QString& failure)> done)> open_file;
    // Open With…: asks which program, among the desktop's for the type, and calls back with
    // its desktop file, or nothing where the user chose none.
    std::function<void(const QString& type, std::function<void(const QString& desktop_file)> chosen)>
        choose_application;
    std::function<void(const std::function<void(const QString&)>&)> choose_folder;

    void extract_all();
    void extract_selected();
    void open_current();
    // Open With…: the same copy, handed to a program the user picks among those the desktop
    // has for the file's type.
    void open_with();
    void verify();
    void recover();
    // What a drag of the selection offers: verified, read-only copies made first in the
    // private folder, with the bar moving, as file URLs, which any program that takes files
    // reads, on X11 and Wayland alike. Null, with the outcome saying why, where the copies
    // could not be made: a damaged file among them, a cancel.
    std::unique_ptr<QMimeData> drag_data();
    // Stops the job at hand at its next chunk; it removes what it made.
    void cancel();

    // How an extraction into `destination` ended, in the outcome line's words.
    static QString describe_extraction(const ExtractOutcome& outcome, const QString& destination);

    bool is_busy() const { return job_.joinable(); }
    bool is_listing() const { return lister_.joinable(); }
    // Where Open and a drag make their copies; empty until the first is made.
    std::string private_folder_made() const { return private_ ? private_->path() : std::string(); }

    TreeModel* model() const { return model_; }
    ContentsView* view() const { return view_; }
    QLineEdit* filter_field() const { return filter_; }
    QLabel* status() const { return status_; }
    QLabel* problem() const { return problem_; }
    QLabel* outcome() const { return outcome_; }
    QProgressBar* bar() const { return bar_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    QPushButton* show_button() const { return show_button_; }
    QPushButton* recover_button() const { return recover_button_; }
    QAction* extract_all_action() const { return extract_all_; }
    QAction* extract_selected_action() const { return extract_selected_; }
    QAction* open_action() const { return open_; }
    QAction* open_with_action() const { return open_with_; }
    QAction* verify_action() const { return verify_; }

  signals:
    // The whole table is in the tree and the status line counts it; the paths are still
    // being judged, and the actions wait for that.
    void contents_shown();
    void listing_ended();
    void job_ended();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Runs `work` on the worker thread; what it returns runs on this thread once it ends.
    void run_job(const QString& doing, std::function<std::function<void()>()> work);
    void job_progress(const Progress& progress);
    ProgressSink progress_sink();
    void show_contents();
    void listed(const ListOutcome& outcome);
    void take_batch(const std::vector<ListedEntry>& batch);
    void extract_into(const QString& folder, const std::vector<ArchiveTree::Node>& chosen);
    void drag_out();
    void update_actions();
    void say(const QString& text);
    void set_status(const QString& text);
    std::vector<ArchiveTree::Node> selected_nodes() const;
    // Under a filter, the files shown beneath the selection, which is what Extract Selected
    // takes then; without one, the selection itself.
    std::vector<ArchiveTree::Node> chosen_nodes() const;
    // Opens the folders of the filter's results that the view shows, as far as it shows
    // them: a result of any size opens at the cost of a screenful.
    void open_shown_folders();
    ArchiveTree::Node open_target() const;
    void copy_for_opening(ArchiveTree::Node node, std::function<void(const CopyOutcome&)> done);
    std::vector<std::string> paths_of(const std::vector<ArchiveTree::Node>& nodes) const;
    const std::string& private_folder();
    QString why_not_copied(const CopyOutcome& outcome) const;
    void show_context_menu(const QPoint& where);

    const std::string archive_;
    std::unique_ptr<PrivateFolder> private_;
    std::uint64_t entries_ = 0;
    Identity identity_;  // of the archive as listed
    bool list_sound_ = false;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> stop_listing_{false};
    static constexpr int BATCHES_AHEAD = 2;
    std::atomic<int> batches_waiting_{0};  // handed to this thread and not yet taken in
    QString result_folder_;

    TreeModel* model_ = nullptr;
    ContentsView* view_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QTimer* filter_timer_ = nullptr;
    QTimer* tell_timer_ = nullptr;
    QElapsedTimer since_told_;
    QLabel* problem_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* outcome_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* show_button_ = nullptr;
    QPushButton* recover_button_ = nullptr;
    std::vector<ArchiveTree::Node> closed_by_user_;  // folders the user closed under this filter
    QAction* extract_all_ = nullptr;
    QAction* extract_selected_ = nullptr;
    QAction* open_ = nullptr;
    QAction* open_with_ = nullptr;
    QAction* verify_ = nullptr;

    // Both joined by the destructor, after a cancel: a window that closes must not leave a
    // job writing behind it.
    std::thread lister_;
    std::thread job_;
};

}  // namespace ostrel::browse
