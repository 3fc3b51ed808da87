// Drives the task window as the file manager starts it, and checks the names its outputs
// take, that nothing of the user's is overwritten, and that a failed or cancelled item
// leaves nothing behind.
#include "task/task_window.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <memory>

#include "codec/archive.h"
#include "front/beside.h"
#include "task/show_items.h"
#include "task/task_job.h"

using ostrel::task::Action;
using ostrel::task::Outcome;

Q_DECLARE_METATYPE(Action)

namespace {

void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
    return file.readAll();
}

// Every path under folder with its content ("name/" for a folder), so that a test can say
// that a folder holds exactly what it held before.
QStringList snapshot(const QString& folder) {
    QStringList lines;
    const QDir dir(folder);
    for (const QFileInfo& info : dir.entryInfoList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        if (info.isDir() && !info.isSymLink()) {
            lines << info.fileName() + "/";
            for (const QString& line : snapshot(info.filePath()))
                lines << info.fileName() + "/" + line;
        } else {
            // The large files of the cancel tests are holes, known by their size.
            const QByteArray content = info.size() > (1 << 20)
                                           ? "size " + QByteArray::number(info.size())
                                           : read_file(info.filePath()).toHex();
            lines << info.fileName() + " = " + QString::fromLatin1(content);
        }
    }
    return lines;
}

// A window as the file manager opens it, run until every item has ended.
std::vector<std::string> bytes_of(const QStringList& paths) {
    std::vector<std::string> bytes;
    for (const QString& path : paths) bytes.push_back(QFile::encodeName(path).toStdString());
    return bytes;
}

std::unique_ptr<TaskWindow> run_window(Action action, const QStringList& paths) {
    auto window = std::make_unique<TaskWindow>(action, bytes_of(paths));
    QSignalSpy done(window.get(), &TaskWindow::all_done);
    window->show();
    window->start();
    if (!done.wait(120000)) qWarning("the task did not end");
    return window;
}

// A folder with a file too large to pack or extract before a cancel arrives. Its content is
// a hole, so it costs no disk, only the time to read and hash it.
void make_large_folder(const QString& folder) {
    QVERIFY(QDir().mkpath(folder));
    QFile file(folder + "/zeros.bin");
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(qint64(4) << 30));
}

// An archive whose one entry, "big", holds `size` zero bytes that are a hole in the file:
// reading it takes long and costs no disk. Its digest is wrong, which no read reaches
// before the cancel that every user of it sends.
void make_large_archive(const QString& path, qint64 size) {
    QByteArray head("OSTR\0\0\0\1", 8);
    auto big_endian = [&](quint64 value) {
        for (int shift = 56; shift >= 0; shift -= 8) head.append(char((value >> shift) & 0xff));
    };
    big_endian(3);
    head.append("big");
    big_endian(quint64(size));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(head), head.size());
    QVERIFY(file.resize(head.size() + size + 32));
}

// The file manager of a desktop session as ShowItems reaches it, on a connection of its own
// to the test's private bus: it notes each call, and fails it when told to, as a file
// manager that can't open a window would.
class FakeFileManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

  public:
    bool fail = false;
    QList<QStringList> uris;
    QStringList startup_ids;

  public slots:
    void ShowItems(const QStringList& items, const QString& startup_id) {
        uris << items;
        startup_ids << startup_id;
        if (fail) sendErrorReply(QDBusError::Failed, "No window could be opened");
    }
};

}  // namespace

class TaskWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        QVERIFY(tmp_.isValid());
        root_ = tmp_.path();
    }
    // QDir can't remove a name that is not UTF-8.
    void cleanup() {
        const QFileInfo root(root_);
        ostrel::front::remove_tree(root.path().toStdString(), root.fileName().toStdString());
        QVERIFY(QDir().mkpath(root_));
    }

    void output_names_data();
    void output_names();
    void takes_the_next_free_name_data();
    void takes_the_next_free_name();
    void success_names_what_was_made();
    void job_cancelled_at_a_chunk_leaves_nothing_data();
    void job_cancelled_at_a_chunk_leaves_nothing();
    void pack_never_replaces_a_name_taken_meanwhile();
    void window_cancel_leaves_nothing_data();
    void window_cancel_leaves_nothing();
    void failure_says_what_stays_data();
    void failure_says_what_stays();
    void verify_names_each_corrupt_file();
    void damaged_extraction_offers_to_recover();
    void several_items_in_one_run();
    void name_that_is_not_utf8();
    void pack_selection_makes_one_archive();
    void outcome_states_and_words();
    void extraction_holds_its_folder_data();
    void extraction_holds_its_folder();
    void extraction_survives_a_renaming_racer();
    void users_files_in_the_new_folder_stay_data();
    void users_files_in_the_new_folder_stay();
    void words_follow_the_folder_moved_data();
    void words_follow_the_folder_moved();
    void one_folder_or_a_new_one_data();
    void one_folder_or_a_new_one();
    void heading_names_the_target_data();
    void heading_names_the_target();
    void pace_data();
    void pace();
    void cancelled_run_says_what_stays();
    void result_list_grows_then_scrolls();
    void show_in_folder_selects_the_new_items_data();
    void show_in_folder_selects_the_new_items();

  private:
    QString pack_folder(const QString& name, const QMap<QString, QByteArray>& files) {
        const QString folder = root_ + "/src-" + name;
        for (auto it = files.begin(); it != files.end(); ++it)
            write_file(folder + "/" + it.key(), it.value());
        const QString archive = root_ + "/" + name;
        ostrel::folder_to_binary(folder.toStdString(), archive.toStdString());
        QDir(folder).removeRecursively();
        return archive;
    }

    QTemporaryDir tmp_;
    QString root_;
};

void TaskWindowTest::output_names_data() {
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("folder");
    QTest::newRow("suffix dropped") << "photos.ostr"
                                    << "photos";
    QTest::newRow("only the last suffix") << "a.ostr.ostr"
                                          << "a.ostr";
    QTest::newRow("no suffix") << "photos"
                               << "photos (extracted)";
    QTest::newRow("other suffix") << "photos.tar"
                                  << "photos.tar (extracted)";
    QTest::newRow("suffix alone") << ".ostr"
                                  << ".ostr (extracted)";
}

// The folder an archive goes into never takes the archive's own name, which is taken.
void TaskWindowTest::output_names() {
    QFETCH(QString, archive);
    QFETCH(QString, folder);
    QCOMPARE(QString::fromStdString(ostrel::front::extraction_stem(archive.toStdString())), folder);

    const auto place = ostrel::front::place_of("/home/u/photos/");
    QCOMPARE(place.folder, "/home/u");
    QCOMPARE(place.name, "photos");
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, ostrel::front::place_of("/"));
}

void TaskWindowTest::takes_the_next_free_name_data() {
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("expected");
    QTest::newRow("extract") << Action::extract << "photos (3)";
    QTest::newRow("pack") << Action::pack << "photos (3).ostr";
}

// "photos" and "photos (2)" are taken, one by a folder and one by a file, for both kinds of
// output: each stays exactly as it was, and the output takes "photos (3)".
void TaskWindowTest::takes_the_next_free_name() {
    QFETCH(Action, action);
    QFETCH(QString, expected);
    QString source;
    if (action == Action::extract) {
        source = pack_folder("photos.ostr", {{"new.txt", "new"}});
        write_file(root_ + "/photos/a.txt", "user's own");
        write_file(root_ + "/photos (2)", "user's file");
    } else {
        source = root_ + "/photos";
        write_file(source + "/new.txt", "new");
        write_file(root_ + "/photos.ostr", "user's file");
        write_file(root_ + "/photos (2).ostr/a.txt", "user's own");
    }
    const QStringList before = snapshot(root_);

    const auto window = run_window(action, {source});
    QCOMPARE(window->exit_status(), 0);

    const QStringList after = snapshot(root_);
    for (const QString& line : before) QVERIFY2(after.contains(line), qPrintable(line));
    QStringList made;
    for (const QString& line : after)
        if (!before.contains(line)) made << line;
    if (action == Action::extract) {
        QCOMPARE(made, QStringList({expected + "/", expected + "/new.txt = 6e6577"}));
    } else {
        QCOMPARE(made.size(), 1);
        QVERIFY2(made.front().startsWith(expected + " = "), qPrintable(made.front()));
        QCOMPARE(ostrel::verify_binary((root_ + "/" + expected).toStdString()).files, 1u);
    }
}

// The count has its thousands separator and the size its unit and exact bytes; the outcome
// has the focus, for a screen reader to say, and Return still takes the default button, Close.
void TaskWindowTest::success_names_what_was_made() {
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 1204; ++i) files.insert(QString("f%1").arg(i), QByteArray::number(i));
    const QString archive = pack_folder("photos.ostr", files);
    write_file(root_ + "/photos/mine", "mine");

    const auto window = run_window(Action::extract, {archive});
    // 1,204 names of 2 to 5 bytes: "f0" to "f1203", each holding its own number.
    const QString summary = "Extracted 1,204 files, 3.6 KiB (3,706 bytes), into photos (2)";
    QCOMPARE(window->results()->toPlainText(), summary);
    QCOMPARE(window->heading()->text(), summary);
    QCOMPARE(window->bar()->value(), window->bar()->maximum());
    QCOMPARE(QDir(root_ + "/photos (2)").entryList(QDir::Files).size(), 1204);
    QVERIFY(window->show_button()->isVisible());
    QCOMPARE(window->focusWidget(), window->heading());

    QCOMPARE(window->close_button()->text(), "C&lose");
    QVERIFY(window->close_button()->isDefault());
    QTest::keyClick(window.get(), Qt::Key_Return);
    QVERIFY(!window->isVisible());
    QCOMPARE(window->exit_status(), 0);
}

void TaskWindowTest::job_cancelled_at_a_chunk_leaves_nothing_data() {
    QTest::addColumn<Action>("action");
    QTest::newRow("extract") << Action::extract;
    QTest::newRow("pack") << Action::pack;
}

// The cancel arrives with the first report, so the codec has written part of the output when
// it stops at the next one: all of that must go, and nothing else.
void TaskWindowTest::job_cancelled_at_a_chunk_leaves_nothing() {
    QFETCH(Action, action);
    const QByteArray large(3 * int(ostrel::CHUNK_SIZE), 'x');
    QString source;
    if (action == Action::extract) {
        source = pack_folder("photos.ostr", {{"a", large}, {"b", large}});
    } else {
        source = root_ + "/photos";
        write_file(source + "/a", large);
        write_file(source + "/b", large);
    }
    const QStringList before = snapshot(root_);

    std::atomic<bool> cancel{false};
    int reports = 0;
    const Outcome outcome =
        ostrel::task::run_item(action, source.toStdString(), cancel, [&](const ostrel::Progress&) {
            ++reports;
            cancel = true;
        });
    QCOMPARE(reports, 1);
    QCOMPARE(int(outcome.end), int(Outcome::End::cancelled));
    QCOMPARE(snapshot(root_), before);
    QCOMPARE(TaskWindow::describe(action, outcome),
             QStringList({"Cancelled", "Nothing stays on disk."}));
}

// The name is free when the packing starts and taken before it ends: the user's file stays,
// and the archive goes nowhere.
void TaskWindowTest::pack_never_replaces_a_name_taken_meanwhile() {
    const QByteArray large(3 * int(ostrel::CHUNK_SIZE), 'x');
    write_file(root_ + "/photos/a", large);
    std::atomic<bool> cancel{false};
    const Outcome outcome = ostrel::task::run_item(
        Action::pack, (root_ + "/photos").toStdString(), cancel, [&](const ostrel::Progress&) {
            if (!QFileInfo::exists(root_ + "/photos.ostr"))
                write_file(root_ + "/photos.ostr", "mine");
        });
    QCOMPARE(int(outcome.end), int(Outcome::End::failed));
    QCOMPARE(QString::fromStdString(outcome.error),
             "Packing failed: " + root_ + "/photos.ostr: File exists");
    QCOMPARE(read_file(root_ + "/photos.ostr"), "mine");
    QCOMPARE(QDir(root_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"photos", "photos.ostr"}));
}

void TaskWindowTest::window_cancel_leaves_nothing_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel button") << "button";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("window manager's close") << "close";
}

// Each way out of a running job cancels it; the window goes once the job has removed its
// unfinished archive.
void TaskWindowTest::window_cancel_leaves_nothing() {
    QFETCH(QString, how);
    make_large_folder(root_ + "/photos");
    const QStringList before = snapshot(root_);

    TaskWindow window(Action::pack, bytes_of({root_ + "/photos"}));
    QSignalSpy done(&window, &TaskWindow::all_done);
    window.show();
    window.start();
    QTRY_VERIFY_WITH_TIMEOUT(window.bar()->value() > 0, 60000);
    QVERIFY(window.is_running());
    if (how == "button") QTest::mouseClick(window.close_button(), Qt::LeftButton);
    if (how == "escape") QTest::keyClick(&window, Qt::Key_Escape);
    if (how == "close") QVERIFY(!window.close());
    QVERIFY(done.wait(60000));
    QVERIFY(!window.isVisible());
    QCOMPARE(window.exit_status(), 1);
    QCOMPARE(snapshot(root_), before);
}

void TaskWindowTest::failure_says_what_stays_data() {
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("error");
    QTest::newRow("extract, archive cut short")
        << Action::extract << "cut.ostr"
        << "Extraction failed: Unexpected data at end of file";
    QTest::newRow("extract, not an archive") << Action::extract << "notes.ostr"
                                             << "Extraction failed: Invalid file format";
    QTest::newRow("pack, folder gone") << Action::pack << "gone"
                                       << "Packing failed: %1/gone: No such file or directory";
    QTest::newRow("verify, packing unfinished")
        << Action::verify << "unfinished.ostr"
        << QString("Verification failed: ") + ostrel::NO_END_MARKER;
}

// The window shows the codec's own text, then what stays on disk: nothing, for every output
// was new and has been removed.
void TaskWindowTest::failure_says_what_stays() {
    QFETCH(Action, action);
    QFETCH(QString, source);
    QFETCH(QString, error);
    // Cut in its end marker: every file has been written into the new folder by the time the
    // extraction fails.
    const QString cut = pack_folder("cut.ostr", {{"a.txt", "a"}, {"b/c.txt", "c"}});
    QFile(cut).resize(QFileInfo(cut).size() - 4);
    write_file(root_ + "/notes.ostr", "some notes that are long enough to be read\n");
    const QString unfinished = pack_folder("unfinished.ostr", {{"a.txt", "a"}});
    QFile(unfinished).resize(QFileInfo(unfinished).size() - 8);  // no end marker
    const QStringList before = snapshot(root_);

    const auto window = run_window(action, {root_ + "/" + source});
    // Verify writes nothing, so it has nothing to say of what stays.
    const QString stays = action == Action::verify ? "" : "\nNothing stays on disk.";
    QCOMPARE(window->results()->toPlainText(), error.replace("%1", root_) + stays);
    QCOMPARE(window->exit_status(), 1);
    QVERIFY(!window->show_button()->isVisible());
    QCOMPARE(snapshot(root_), before);
}

// Every corrupt entry is named, the check goes on past each, and the archive stays as it was.
void TaskWindowTest::verify_names_each_corrupt_file() {
    const QString archive =
        pack_folder("photos.ostr",
                    {{"a.txt", "first file"}, {"b.txt", "second file"}, {"c.txt", "third file"}});
    QByteArray bytes = read_file(archive);
    for (const char* content : {"first", "third"}) bytes[bytes.indexOf(content)] = 'X';
    write_file(archive, bytes);
    const QStringList before = snapshot(root_);

    const auto window = run_window(Action::verify, {archive});
    const QStringList lines = window->results()->toPlainText().split('\n');
    QCOMPARE(lines.size(), 3);
    QStringList named = lines.mid(0, 2);
    named.sort();  // the archive's order is the order the folder listed them in
    QCOMPARE(named, QStringList({"File corruption detected in a.txt",
                                 "File corruption detected in c.txt"}));
    QVERIFY2(lines[2].startsWith("Verification failed: "), qPrintable(lines[2]));
    QCOMPARE(window->heading()->text(), lines[2]);
    QCOMPARE(window->exit_status(), 1);
    QCOMPARE(snapshot(root_), before);
}

// One damaged file out of six ends the extraction, which takes its new folder away; the
// window then offers salvage, which brings the other five back into a new folder and names
// what was lost. A failure that damage did not cause (a file that is no archive) gets no
// such offer.
void TaskWindowTest::damaged_extraction_offers_to_recover() {
    QMap<QString, QByteArray> files;
    for (const char* name : {"a", "b", "c", "d", "e", "f"})
        files[QString(name) + ".txt"] = QByteArray("content of ") + name;
    const QString archive = pack_folder("photos.ostr", files);
    QByteArray bytes = read_file(archive);
    bytes[bytes.indexOf("content of c")] = 'X';
    write_file(archive, bytes);

    const auto window = run_window(Action::extract, {archive});
    QVERIFY(window->results()->toPlainText().endsWith("Nothing stays on disk."));
    QVERIFY(!QFileInfo::exists(root_ + "/photos"));
    QVERIFY(window->recover_button()->isVisible());

    QSignalSpy done(window.get(), &TaskWindow::all_done);
    QTest::mouseClick(window->recover_button(), Qt::LeftButton);
    QVERIFY(done.wait(120000));
    QCOMPARE(window->heading()->text(), QString("Recovered 5 of 6 files, 60 bytes, into photos"));
    QVERIFY(window->results()->toPlainText().endsWith("Corrupt: c.txt"));
    // The bar says what came back, and the list of what was lost clears the buttons.
    QVERIFY(!window->bar()->property("failed").toBool());
    QCOMPARE(window->bar()->text(), "Recovered 5 of 6 files");
    QVERIFY(window->results()->geometry().bottom() < window->close_button()->geometry().top());
    files.remove("c.txt");
    QStringList expected;
    for (auto it = files.begin(); it != files.end(); ++it)
        expected << it.key() + " = " + QString::fromLatin1(it.value().toHex());
    QCOMPARE(snapshot(root_ + "/photos"), expected);
    QVERIFY(!window->recover_button()->isVisible());
    QVERIFY(window->show_button()->isVisible());

    write_file(root_ + "/notes.ostr", "some notes that are long enough to be read\n");
    QVERIFY(!run_window(Action::extract, {root_ + "/notes.ostr"})->recover_button()->isVisible());
}

// One item's failure doesn't stop the others, and each outcome names its source.
void TaskWindowTest::several_items_in_one_run() {
    const QString one = pack_folder("one.ostr", {{"a", "1"}});
    const QString two = pack_folder("two.ostr", {{"a", "2"}});
    QFile(two).resize(20);
    const QString three = pack_folder("three", {{"a", "3"}});

    const auto window = run_window(Action::extract, {one, two, three});
    const QStringList lines = window->results()->toPlainText().split('\n');
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines.mid(0, 3), QStringList({"one.ostr:", "Extracted 1 file, 1 byte, into one", "two.ostr:"}));
    QVERIFY2(lines[3].startsWith("Extraction failed: "), qPrintable(lines[3]));
    QCOMPARE(lines.mid(4), QStringList({"Nothing stays on disk.",
                                        "three:", "Extracted 1 file, 1 byte, into three (extracted)"}));
    QCOMPARE(window->heading()->text(), "1 of 3 items failed");
    QCOMPARE(window->counter()->text(), "3 of 3");
    QCOMPARE(window->exit_status(), 1);
    QCOMPARE(read_file(root_ + "/one/a"), "1");
    QCOMPARE(read_file(root_ + "/three (extracted)/a"), "3");
    QVERIFY(!QFileInfo::exists(root_ + "/two"));
}

// A file manager hands over a name's bytes, whatever they are: the output is named from those
// bytes, and the window shows them escaped.
void TaskWindowTest::name_that_is_not_utf8() {
    const QString archive = pack_folder("plain.ostr", {{"a", "1"}});
    const std::string odd = QFile::encodeName(root_).toStdString() + "/caf\xe9.ostr";
    QCOMPARE(::rename(QFile::encodeName(archive).constData(), odd.c_str()), 0);

    TaskWindow window(Action::extract, {odd});
    QSignalSpy done(&window, &TaskWindow::all_done);
    window.show();
    window.start();
    QVERIFY(done.wait(60000));
    QCOMPARE(window.results()->toPlainText(), "Extracted 1 file, 1 byte, into caf\\xE9");
    const std::string made = QFile::encodeName(root_).toStdString() + "/caf\xe9/a";
    struct stat st;
    QCOMPARE(::stat(made.c_str(), &st), 0);
}

namespace {

// Gives two names in one folder each other's file, in one step, as another program sharing
// the folder can.
bool exchange(const QString& a, const QString& b) {
    return ::renameat2(AT_FDCWD, QFile::encodeName(a).constData(), AT_FDCWD,
                       QFile::encodeName(b).constData(), RENAME_EXCHANGE) == 0;
}

// The archive ends inside its last entry, so that extraction fails after the others, in
// whichever order the folder listed them.
void cut_in_last_entry(const QString& archive) {
    QByteArray bytes = read_file(archive);
    bytes.chop(8 + 32 + 3);  // the end marker, the last digest, and some content
    QFile file(archive);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Beside the archive, another program's folder with a file in it, and its link to a folder
// elsewhere: neither may gain or lose anything whatever the task's names are swapped for.
struct Bystanders {
    explicit Bystanders(const QString& root) : root_(root) {
        write_file(root + "/important/keep.txt", "mine");
        QFile::link(outside_.path(), root + "/link");
    }
    void check() const {
        QCOMPARE(snapshot(root_ + "/important"), QStringList({"keep.txt = " + QByteArray("mine").toHex()}));
        QCOMPARE(QFileInfo(root_ + "/link").symLinkTarget(), outside_.path());
        QCOMPARE(snapshot(outside_.path()), QStringList());
    }
    QString root_;
    QTemporaryDir outside_;
};

}  // namespace

void TaskWindowTest::extraction_holds_its_folder_data() {
    QTest::addColumn<QString>("swapped");
    QTest::addColumn<bool>("corrupt");
    for (const char* swapped : {"important", "link"}) {
        QTest::addRow("swapped for %s, extraction succeeds", swapped) << swapped << false;
        QTest::addRow("swapped for %s, extraction fails", swapped) << swapped << true;
    }
}

// The task's new folder changes names with another's folder, or with a link, once extraction
// has begun. The files go into the task's own folder, under whatever name it has by then,
// and a failure empties that folder and removes no name that now leads elsewhere.
void TaskWindowTest::extraction_holds_its_folder() {
    QFETCH(QString, swapped);
    QFETCH(bool, corrupt);
    const Bystanders bystanders(root_);
    const QString archive = pack_folder(
        "photos.ostr", {{"a", "first file"}, {"b", "second file"}, {"c", "third file"}});
    if (corrupt) cut_in_last_entry(archive);
    std::atomic<bool> cancel{false};
    bool swapped_once = false;
    const Outcome outcome = ostrel::task::run_item(
        Action::extract, archive.toStdString(), cancel, [&](const ostrel::Progress&) {
            if (!swapped_once) swapped_once = exchange(root_ + "/photos", root_ + "/" + swapped);
        });
    QVERIFY(swapped_once);
    QVERIFY(exchange(root_ + "/photos", root_ + "/" + swapped));
    bystanders.check();
    if (corrupt) {
        QCOMPARE(int(outcome.end), int(Outcome::End::failed));
        QCOMPARE(outcome.left, std::string("photos"));
        QCOMPARE(snapshot(root_ + "/photos"), QStringList());
    } else {
        QCOMPARE(int(outcome.end), int(Outcome::End::succeeded));
        QCOMPARE(snapshot(root_ + "/photos").size(), 3);
    }
}

// A program that swaps the new folder's name for a folder of its own and for a link, over and
// over, as fast as it can, while items run one after another for a few seconds. Whatever
// moment each swap lands at, nothing outside is written and nothing of the bystanders goes.
void TaskWindowTest::extraction_survives_a_renaming_racer() {
    const Bystanders bystanders(root_);
    const QString good = pack_folder("photos.ostr", {{"a", "first file"}, {"sub/b", "second"}});
    const QString bad = pack_folder("bad.ostr", {{"a", "first file"}, {"sub/b", "second"}});
    cut_in_last_entry(bad);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const QString archive = runs % 2 == 0 ? good : bad;
        const QString made = root_ + (runs % 2 == 0 ? "/photos" : "/bad");
        std::atomic<bool> stop{false};
        std::thread racer([&] {
            while (!stop.load(std::memory_order_relaxed))
                for (const char* other : {"/important", "/link"})
                    // Each swap is undone at once, so that the names are back when it stops.
                    if (exchange(made, root_ + other)) exchange(made, root_ + other);
        });
        std::atomic<bool> cancel{false};
        ostrel::task::run_item(Action::extract, archive.toStdString(), cancel, {});
        stop = true;
        racer.join();
        bystanders.check();
        if (QTest::currentTestFailed()) {
            qWarning("after %d runs", runs);
            return;
        }
        for (const QString& name : QDir(root_).entryList({"photos*", "bad*"}, QDir::Dirs | QDir::NoDotAndDotDot))
            ostrel::front::remove_tree(root_.toStdString(), name.toStdString());
        ++runs;
    }
    QVERIFY(runs > 10);
}

void TaskWindowTest::users_files_in_the_new_folder_stay_data() {
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("Cancel") << true;
    QTest::newRow("damaged last entry") << false;
}

// While Extract Here runs, the user saves a file into its new folder and moves a folder of
// theirs in. Neither is the run's: a Cancel, or a failure on the archive's last entry, takes
// away every file the run wrote and leaves the folder with the user's things, saying so.
void TaskWindowTest::users_files_in_the_new_folder_stay() {
    QFETCH(bool, cancelled);
    const QByteArray large(3 * int(ostrel::CHUNK_SIZE), 'x');
    const QString archive = pack_folder("photos.ostr", {{"a", large}, {"b/c", large}, {"d", "last"}});
    if (!cancelled) {
        QByteArray bytes = read_file(archive);
        const qsizetype last = bytes.size() - 8 - 32 - 1;  // before the digest and the end marker
        bytes[last] = char(bytes[last] ^ 1);
        write_file(archive, bytes);
    }
    write_file(root_ + "/theirs/keep.txt", "theirs");
    std::atomic<bool> cancel{false};
    bool added = false;
    const Outcome outcome = ostrel::task::run_item(
        Action::extract, archive.toStdString(), cancel, [&](const ostrel::Progress&) {
            if (added) return;
            added = true;
            write_file(root_ + "/photos/mine.txt", "mine");
            QVERIFY(QDir(root_).rename("theirs", "photos/theirs"));
            cancel = cancelled;
        });
    QVERIFY(added);
    QCOMPARE(int(outcome.end), int(cancelled ? Outcome::End::cancelled : Outcome::End::failed));
    QCOMPARE(snapshot(root_ + "/photos"),
             QStringList({"mine.txt = " + QByteArray("mine").toHex(), "theirs/",
                          "theirs/keep.txt = " + QByteArray("theirs").toHex()}));
    QCOMPARE(outcome.left, std::string("photos"));
    QCOMPARE(TaskWindow::describe(Action::extract, outcome).last(),
             "photos stays: it holds files this extraction did not make");
}

void TaskWindowTest::words_follow_the_folder_moved_data() {
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QString>("said");
    const QString extracted = "Extracted 2 files, 6.0 MiB (6,291,456 bytes), into ";
    QTest::newRow("renamed, succeeds") << "photos.moved" << false << extracted + "photos.moved";
    QTest::newRow("renamed, cancelled") << "photos.moved" << true
                                        << "photos was renamed photos.moved while it was written, and stays";
    QTest::newRow("moved elsewhere, succeeds")
        << "elsewhere/photos" << false << extracted + "photos, which has been moved away since";
    QTest::newRow("moved elsewhere, cancelled")
        << "elsewhere/photos" << true << "photos was moved away while it was written, and stays wherever it went";
    // The archive's folder reached through a link: the kernel names the new folder by the
    // real path, and that is no move.
    QTest::newRow("not moved, through a link") << "" << false << extracted + "photos";
}

// Another program moves the new folder while the files go in: the words name the folder the
// files went into, as it is called by then, or say that it went away.
void TaskWindowTest::words_follow_the_folder_moved() {
    QFETCH(QString, to);
    QFETCH(bool, cancelled);
    QFETCH(QString, said);
    const QByteArray large(3 * int(ostrel::CHUNK_SIZE), 'x');
    const QString archive = pack_folder("photos.ostr", {{"a", large}, {"b", large}});
    QVERIFY(QDir().mkpath(root_ + "/elsewhere"));
    QVERIFY(QFile::link(root_, root_ + "/elsewhere/link"));
    std::atomic<bool> cancel{false};
    bool moved = to.isEmpty();
    const QString given = to.isEmpty() ? root_ + "/elsewhere/link/photos.ostr" : archive;
    const Outcome outcome = ostrel::task::run_item(
        Action::extract, given.toStdString(), cancel, [&](const ostrel::Progress&) {
            if (!moved) moved = QDir(root_).rename("photos", to);
            cancel = cancelled;
        });
    QVERIFY(moved);
    QCOMPARE(TaskWindow::describe(Action::extract, outcome).last(), said);
    QCOMPARE(snapshot(root_ + "/" + (to.isEmpty() ? "photos" : to)).size(), cancelled ? 0 : 2);
}

QTEST_MAIN(TaskWindowTest)

// "Pack into Ostrel Archive" on several items, or on a file, makes one archive beside them:
// named after the one item, else "Archive.ostr" and then the next free number; a folder
// alone keeps its files at the archive's top, as before.
void TaskWindowTest::pack_selection_makes_one_archive() {
    write_file(root_ + "/photos/a.jpg", "A");
    write_file(root_ + "/notes.txt", "N");
    write_file(root_ + "/todo", "T");
    const QStringList selection = {root_ + "/photos", root_ + "/notes.txt", root_ + "/todo"};
    for (const QString& made : {QString("Archive.ostr"), QString("Archive (2).ostr")}) {
        auto window = run_window(Action::pack, selection);
        QCOMPARE(window->exit_status(), 0);
        QCOMPARE(window->heading()->text(), "Packed 3 files, 3 bytes, into " + made);
        const std::string out = (root_ + "/out-" + made).toStdString();
        ostrel::binary_to_folder((root_ + "/" + made).toStdString(), out);
        QCOMPARE(snapshot(QString::fromStdString(out)),
                 QStringList({"notes.txt = " + QByteArray("N").toHex(), "photos/",
                              "photos/a.jpg = " + QByteArray("A").toHex(),
                              "todo = " + QByteArray("T").toHex()}));
    }
    auto file = run_window(Action::pack, {root_ + "/notes.txt"});
    QCOMPARE(file->exit_status(), 0);
    QCOMPARE(read_file(root_ + "/notes.txt.ostr").size() > 0, true);
    auto folder = run_window(Action::pack, {root_ + "/photos"});
    QCOMPARE(folder->exit_status(), 0);
    const std::string out = (root_ + "/out-photos").toStdString();
    ostrel::binary_to_folder((root_ + "/photos.ostr").toStdString(), out);
    QCOMPARE(snapshot(QString::fromStdString(out)),
             QStringList({"a.jpg = " + QByteArray("A").toHex()}));

    // A clash of names is refused before anything is written.
    write_file(root_ + "/other/notes.txt", "other");
    const QStringList before = snapshot(root_);
    auto clash = run_window(Action::pack, {root_ + "/notes.txt", root_ + "/other/notes.txt"});
    QCOMPARE(clash->exit_status(), 1);
    QVERIFY2(clash->heading()->text().startsWith("Packing failed: Two of the paths have the same name"),
             qPrintable(clash->heading()->text()));
    QCOMPARE(snapshot(root_), before);
}

// How an ended item looks: a failed one's bar in the error state, a good one's not; a
// verification names its archive and counts in good grammar; the buttons have Alt keys and
// the window no maximise button.
void TaskWindowTest::outcome_states_and_words() {
    const QString good = pack_folder("good.ostr", {{"a", "1"}, {"b", "2"}});
    auto verified = run_window(Action::verify, {good});
    QCOMPARE(verified->heading()->text(), "Verified 2 files, 2 bytes, in good.ostr: all intact");
    QVERIFY(!verified->bar()->property("failed").toBool());
    QVERIFY(!(verified->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(verified->close_button()->text(), "C&lose");
    QCOMPARE(verified->show_button()->text(), "&Show in Folder");

    QByteArray bytes = read_file(good);
    // The first entry's content byte: one of the two files is now corrupt.
    bytes[8 + 8 + 1 + 8] = bytes[8 + 8 + 1 + 8] ^ 1;
    write_file(root_ + "/bad.ostr", bytes);
    auto damaged = run_window(Action::verify, {root_ + "/bad.ostr"});
    QCOMPARE(damaged->exit_status(), 1);
    QVERIFY(damaged->bar()->property("failed").toBool());
    QCOMPARE(damaged->heading()->text(), "Verification failed: 1 of 2 files is corrupt");

    auto extracted = run_window(Action::extract, {root_ + "/bad.ostr"});
    QCOMPARE(extracted->exit_status(), 1);
    QVERIFY(extracted->bar()->property("failed").toBool());
}

void TaskWindowTest::one_folder_or_a_new_one_data() {
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("taken");
    QTest::addColumn<QString>("made");
    QTest::newRow("one folder, its name free") << QStringList{"trip/a.jpg", "trip/day2/b.jpg"} << ""
                                               << "trip";
    QTest::newRow("one folder, its name taken") << QStringList{"trip/a.jpg"} << "trip" << "holiday";
    QTest::newRow("a file at the top") << QStringList{"trip/a.jpg", "notes.txt"} << "" << "holiday";
    QTest::newRow("two folders") << QStringList{"trip/a.jpg", "more/b.jpg"} << "" << "holiday";
}

// Extract Here writes an archive's one folder straight beside it, where that name is free:
// the folder a user packed comes back as itself, not inside another of the archive's name.
// Anything else goes into a new folder named after the archive, as before, and what was
// there stays as it was.
void TaskWindowTest::one_folder_or_a_new_one() {
    QFETCH(QStringList, paths);
    QFETCH(QString, taken);
    QFETCH(QString, made);
    QMap<QString, QByteArray> files;
    for (const QString& path : paths) files[path] = path.toUtf8();
    const QString archive = pack_folder("holiday.ostr", files);
    if (!taken.isEmpty()) write_file(root_ + "/" + taken + "/mine", "mine");
    std::atomic<bool> cancel{false};
    const Outcome outcome = ostrel::task::run_item(Action::extract, archive.toStdString(), cancel,
                                                   [](const ostrel::Progress&) {});
    QCOMPARE(int(outcome.end), int(Outcome::End::succeeded));
    QCOMPARE(QString::fromStdString(outcome.made), made);
    const QString into = made == "holiday" ? root_ + "/holiday/" : root_ + "/";
    for (const QString& path : paths) QCOMPARE(read_file(into + path), path.toUtf8());
    if (!taken.isEmpty()) QCOMPARE(read_file(root_ + "/" + taken + "/mine"), QByteArray("mine"));
    QStringList expected{"holiday.ostr", made};
    if (!taken.isEmpty()) expected << taken;
    expected.sort();
    expected.removeDuplicates();
    QCOMPARE(QDir(root_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), expected);
}

void TaskWindowTest::heading_names_the_target_data() {
    QTest::addColumn<Action>("action");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<QString>("heading");
    QTest::newRow("extract, the name taken") << Action::extract << QStringList{"big.ostr"}
                                             << "Extracting big.ostr into big (2)";
    QTest::newRow("recover, the name taken")
        << Action::salvage << QStringList{"big.ostr"}
        << "Recovering intact files from big.ostr into big (2)";
    QTest::newRow("verify") << Action::verify << QStringList{"big.ostr"} << "Verifying big.ostr";
    QTest::newRow("pack, the name taken") << Action::pack << QStringList{"photos"}
                                          << "Packing photos into photos (2).ostr";
    QTest::newRow("pack a selection") << Action::pack << QStringList{"photos", "notes.txt"}
                                      << "Packing 2 items into Archive.ostr";
}

// While the item runs, its heading names the source and the name its output really takes,
// not the one the source suggests; once it has run a second, its pace and time left
// follow the bytes. A cancel then leaves everything as it was.
void TaskWindowTest::heading_names_the_target() {
    QFETCH(Action, action);
    QFETCH(QStringList, sources);
    QFETCH(QString, heading);
    make_large_archive(root_ + "/big.ostr", qint64(16) << 30);
    write_file(root_ + "/big/mine", "mine");
    make_large_folder(root_ + "/photos");
    write_file(root_ + "/photos.ostr", "mine");
    write_file(root_ + "/notes.txt", "N");
    const QStringList before = snapshot(root_);
    QStringList paths;
    for (const QString& source : sources) paths << root_ + "/" + source;

    TaskWindow window(action, bytes_of(paths));
    QSignalSpy done(&window, &TaskWindow::all_done);
    window.show();
    window.start();
    QTRY_COMPARE_WITH_TIMEOUT(window.heading()->text(), heading, 60000);
    if (action == Action::verify) {
        const QRegularExpression paced(
            "^\\S+ \\S+ of 16.0 GiB, [\\d,]+ files?, [\\d.]+ [KMG]iB/s, about [\\d,]+ (s|min) left$");
        QTRY_VERIFY2_WITH_TIMEOUT(paced.match(window.detail()->text()).hasMatch(),
                                  qPrintable(window.detail()->text()), 60000);
    }
    window.cancel();
    QVERIFY(done.wait(60000));
    QVERIFY(!window.isVisible());
    QCOMPARE(snapshot(root_), before);
}

void TaskWindowTest::pace_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("rate");
    QTest::addColumn<qulonglong>("done");
    QTest::addColumn<qulonglong>("total");
    QTest::addColumn<QString>("text");
    constexpr double MiB = 1 << 20;
    constexpr qulonglong GiB = 1 << 30;
    QTest::newRow("under a second") << 0.9 << 50 * MiB << 0ull << GiB << "";
    QTest::newRow("seconds left") << 1.0 << 48.2 * MiB << 0ull << qulonglong(12 * 48.2 * MiB)
                                  << "48.2 MiB/s, about 12 s left";
    QTest::newRow("minutes left, rounded") << 3.0 << MiB << 0ull << qulonglong(150 * MiB)
                                           << "1.0 MiB/s, about 3 min left";
    QTest::newRow("hours left") << 3.0 << MiB << 0ull << qulonglong(7500 * MiB)
                                << "1.0 MiB/s, about 2 h 5 min left";
    QTest::newRow("total unknown") << 3.0 << MiB << qulonglong(5 * MiB) << 0ull << "1.0 MiB/s";
    QTest::newRow("total passed, a file grew")
        << 3.0 << MiB << qulonglong(10 * MiB) << qulonglong(8 * MiB) << "1.0 MiB/s";
    QTest::newRow("stalled") << 5.0 << 0.0 << qulonglong(MiB) << GiB << "";
}

void TaskWindowTest::pace() {
    QFETCH(double, seconds);
    QFETCH(double, rate);
    QFETCH(qulonglong, done);
    QFETCH(qulonglong, total);
    QFETCH(QString, text);
    QCOMPARE(TaskWindow::pace(seconds, rate, done, total), text);
}

// Item 2 of 3 is cancelled: its folder goes, item 3 never starts, and the window stays to
// say that item 1's folder is still there.
void TaskWindowTest::cancelled_run_says_what_stays() {
    const QString one = pack_folder("one.ostr", {{"a", "1"}});
    make_large_archive(root_ + "/two.ostr", qint64(16) << 30);
    const QString three = pack_folder("three.ostr", {{"a", "3"}});

    TaskWindow window(Action::extract, bytes_of({one, root_ + "/two.ostr", three}));
    QSignalSpy done(&window, &TaskWindow::all_done);
    window.show();
    window.start();
    QTRY_COMPARE_WITH_TIMEOUT(window.heading()->text(), "Extracting two.ostr into two", 60000);
    QTest::mouseClick(window.close_button(), Qt::LeftButton);
    QVERIFY(done.wait(60000));
    QVERIFY(window.isVisible());
    QCOMPARE(window.heading()->text(), "Cancelled after 1 of 3 items");
    QCOMPARE(window.results()->toPlainText(),
             "one.ostr:\nExtracted 1 file, 1 byte, into one\n"
             "What the earlier items made stays on disk: one");
    QCOMPARE(window.exit_status(), 1);
    QVERIFY(window.show_button()->isVisible());
    QCOMPARE(QDir(root_).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"one"});
    QCOMPARE(read_file(root_ + "/one/a"), "1");
}

// Each item adds two lines. The list shows all of a few items' lines, however few it showed
// before, and stops growing at a height that keeps the window on a small screen (1024 by
// 600), scrolling the rest.
void TaskWindowTest::result_list_grows_then_scrolls() {
    QStringList archives;
    for (int i = 0; i < 30; ++i) archives << pack_folder(QString("a%1.ostr").arg(i), {{"f", "x"}});
    int few_height = 0;
    for (const int count : {5, 30}) {
        const auto window = run_window(Action::extract, archives.mid(0, count));
        QCOMPARE(window->results()->toPlainText().count('\n') + 1, 2 * count);
        const QScrollBar* scroll = window->results()->verticalScrollBar();
        if (count == 5) {
            QTRY_COMPARE(scroll->maximum(), 0);
            few_height = window->results()->height();
        } else {
            QTRY_VERIFY(scroll->maximum() > 0);
            QVERIFY(window->results()->height() > few_height);
            QVERIFY2(window->height() <= 600, qPrintable(QString::number(window->height())));
        }
    }
}

void TaskWindowTest::show_in_folder_selects_the_new_items_data() {
    QTest::addColumn<QString>("file_manager");  // answers, fails, or none
    QTest::addColumn<int>("items");
    QTest::newRow("selected by the file manager") << "answers" << 1;
    QTest::newRow("the file manager fails the call") << "fails" << 1;
    QTest::newRow("no file manager on the bus") << "none" << 1;
    QTest::newRow("two items selected at once") << "answers" << 2;
}

// "Show in Folder" asks the session's file manager to select what was made; where none
// takes the call, the folder opens as before. A single item that succeeded then closes the
// window; with several, their lines stay to be read. The test runs on a private session
// bus whose only file manager is the fake one.
void TaskWindowTest::show_in_folder_selects_the_new_items() {
    QFETCH(QString, file_manager);
    QFETCH(int, items);
    const QString one = pack_folder("one.ostr", {{"a", "1"}});
    const QString two = pack_folder("two.ostr", {{"a", "2"}});

    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake");
    QVERIFY2(bus.isConnected(), "no session bus: the test runs under dbus-run-session");
    const auto leave_bus = qScopeGuard([] { QDBusConnection::disconnectFromBus("fake"); });
    FakeFileManager fake;
    fake.fail = file_manager == "fails";
    if (file_manager != "none") {
        QVERIFY(bus.registerObject("/org/freedesktop/FileManager1", &fake,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.FileManager1"));
    }

    const auto window = run_window(Action::extract, QStringList{one, two}.mid(0, items));
    QCOMPARE(window->exit_status(), 0);
    QList<QUrl> opened;
    window->open_url = [&](const QUrl& url) { opened << url; };
    QTest::mouseClick(window->show_button(), Qt::LeftButton);

    if (items == 1) {
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 15000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(fake.uris.size(), 1, 15000);
        QTest::qWait(200);
        QVERIFY(window->isVisible());
    }
    QStringList selected;
    for (const QStringList& uris : fake.uris)
        for (const QString& uri : uris) selected << QUrl(uri).toLocalFile();
    QStringList folders;
    for (const QUrl& url : opened) folders << url.toLocalFile();
    const QStringList made = QStringList{root_ + "/one", root_ + "/two"}.mid(0, items);
    if (file_manager == "none") {
        QCOMPARE(selected, QStringList());
    } else {
        QCOMPARE(selected, made);
        QCOMPARE(fake.startup_ids, QStringList{""});
    }
    QCOMPARE(folders, file_manager == "answers" ? QStringList() : made);
}

#include "task_window_test.moc"
