// The window that the file manager's actions open: one action on one or more paths, one
// item after the other on a worker thread, with a bar, Cancel, and the outcome in place.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "task/task_job.h"

class QCloseEvent;
class QResizeEvent;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

class TaskWindow : public QDialog {
    Q_OBJECT

  public:
    // The paths are the bytes the file manager gave, which need not be UTF-8.
    TaskWindow(ostrel::task::Action action, std::vector<std::string> paths,
               QWidget* parent = nullptr);
    ~TaskWindow() override;

    // Packs compressed (".ostr.zst") at this zstd level; 0, as made, packs plain. Before start().
    void compress(int level) { level_ = level; }
    // Extracts into this folder, as Extract To… chose, rather than beside each archive.
    void into(std::string folder) { into_ = std::move(folder); }
    // Packs under this name (without its suffix), as Pack As… chose.
    void named(std::string stem) { stem_ = std::move(stem); }

    // Starts the worker on the first item. Called once, after the window is shown.
    void start();
    // Stops the item at hand at its next chunk and gives up the items after it. The window
    // closes once the item has removed what it made; it stays if something could not be.
    void cancel();

    bool is_running() const { return running_; }
    // 0 when every item succeeded, 1 otherwise.
    int exit_status() const { return all_succeeded_ ? 0 : 1; }

    // How "Show in Folder" opens the folder where no file manager on the session bus takes
    // the call to show the new items selected; tests put their own here.
    std::function<void(const QUrl&)> open_url;

    QLabel* heading() const { return heading_; }
    QLabel* counter() const { return counter_; }
    QProgressBar* bar() const { return bar_; }
    QLabel* detail() const { return detail_; }
    QPlainTextEdit* results() const { return results_; }
    QPushButton* show_button() const { return show_button_; }
    QPushButton* recover_button() const { return recover_button_; }
    QPushButton* close_button() const { return close_button_; }

    // The lines that tell the user how one item ended.
    static QStringList describe(ostrel::task::Action action, const ostrel::task::Outcome& outcome);
    // How fast the item at hand goes and how long it has left, once there is a second of
    // it to judge by: "48.2 MiB/s, about 12 s left"; no time left where the total is not
    // known or has been passed; nothing before the second.
    static QString pace(double seconds, double bytes_per_second, std::uint64_t done,
                        std::uint64_t total);

  signals:
    // Every item has ended, or the run was cancelled.
    void all_done();

  public slots:
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    int item_count() const;
    QString item_name(int index) const;
    void work();  // the worker thread's body: touches no widget, only posts back
    void item_started(int index);
    void item_named(int index, const std::string& made);
    void item_progress(const ostrel::Progress& progress);
    void item_ended(int index, const ostrel::task::Outcome& outcome);
    void run_ended();
    // In the error colour and saying so where the item failed; as usual otherwise.
    void show_bar_state(bool failed);
    void grow_to_fit();
    void show_result();
    void show_in_folder();
    // The result list as tall as its lines, up to RESULT_LINES; it scrolls beyond that.
    void fit_results();
    // Salvages the archives whose extraction damage ended, each into a new folder.
    void recover();

    ostrel::task::Action action_;
    int level_ = 0;
    std::string into_;
    std::string stem_;
    std::vector<std::string> paths_;
    std::vector<std::string> damaged_;  // extracted, ended by damage
    std::atomic<bool> cancel_{false};
    bool running_ = false;
    bool cancelled_ = false;
    bool all_succeeded_ = true;
    int failures_ = 0;
    int ended_ = 0;  // items that ran to their end, not cancelled
    bool left_something_ = false;
    std::string result_path_;              // what "Show in Folder" opens as a folder
    std::vector<std::string> made_paths_;  // what it selects: every item's output
    QStringList made_names_;               // and how the results name them
    QString summary_;  // the last item's outcome in one line
    // The item at hand's reports, as (seconds since it started, bytes done), over the last
    // few seconds: its pace is taken over these, so that it follows a change of speed.
    QElapsedTimer item_clock_;
    std::deque<std::pair<double, std::uint64_t>> samples_;

    QLabel* heading_ = nullptr;
    QLabel* counter_ = nullptr;
    QLabel* where_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* detail_ = nullptr;
    QPlainTextEdit* results_ = nullptr;
    QPushButton* show_button_ = nullptr;
    QPushButton* recover_button_ = nullptr;
    QPushButton* close_button_ = nullptr;

    // Joined by the destructor, after a cancel: a window closed in a test, or by a program
    // that ends, must not leave a job writing behind it.
    std::thread worker_;
};
