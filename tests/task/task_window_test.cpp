// Drives the task window as the file manager starts it, and checks the names its outputs
// take, that nothing of the user's is overwritten, and that a failed or cancelled item
// leaves nothing behind.
#include "task/task_window.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <memory>

#include "codec/archive.h"
#include "task/beside.h"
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
        ostrel::task::remove_tree(root.path().toStdString(), root.fileName().toStdString());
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
    void several_items_in_one_run();
    void name_that_is_not_utf8();
    void extraction_holds_its_folder_data();
    void extraction_holds_its_folder();
    void extraction_survives_a_renaming_racer();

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
    QCOMPARE(QString::fromStdString(ostrel::task::extraction_stem(archive.toStdString())), folder);

    const auto place = ostrel::task::place_of("/home/u/photos/");
    QCOMPARE(place.folder, "/home/u");
    QCOMPARE(place.name, "photos");
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, ostrel::task::place_of("/"));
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

// The count has its thousands separator; the result is shown where it was made, and Return
// then takes the default button, Close.
void TaskWindowTest::success_names_what_was_made() {
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 1204; ++i) files.insert(QString("f%1").arg(i), QByteArray::number(i));
    const QString archive = pack_folder("photos.ostr", files);
    write_file(root_ + "/photos/mine", "mine");

    const auto window = run_window(Action::extract, {archive});
    QCOMPARE(window->results()->toPlainText(), "Extracted 1,204 files into photos (2)");
    QCOMPARE(window->heading()->text(), "Extracted 1,204 files into photos (2)");
    QCOMPARE(window->bar()->value(), window->bar()->maximum());
    QCOMPARE(QDir(root_ + "/photos (2)").entryList(QDir::Files).size(), 1204);

    QList<QUrl> opened;
    window->open_url = [&](const QUrl& url) { opened << url; };
    QVERIFY(window->show_button()->isVisible());
    QTest::mouseClick(window->show_button(), Qt::LeftButton);
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(root_ + "/photos (2)")});

    QCOMPARE(window->close_button()->text(), "Close");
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
             "Conversion failed: " + root_ + "/photos.ostr: File exists");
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
                                       << "Conversion failed: %1/gone: No such file or directory";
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

// One item's failure doesn't stop the others, and each outcome names its source.
void TaskWindowTest::several_items_in_one_run() {
    const QString one = pack_folder("one.ostr", {{"a", "1"}});
    const QString two = pack_folder("two.ostr", {{"a", "2"}});
    QFile(two).resize(20);
    const QString three = pack_folder("three", {{"a", "3"}});

    const auto window = run_window(Action::extract, {one, two, three});
    const QStringList lines = window->results()->toPlainText().split('\n');
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines.mid(0, 3), QStringList({"one.ostr:", "Extracted 1 file into one", "two.ostr:"}));
    QVERIFY2(lines[3].startsWith("Extraction failed: "), qPrintable(lines[3]));
    QCOMPARE(lines.mid(4), QStringList({"Nothing stays on disk.",
                                        "three:", "Extracted 1 file into three (extracted)"}));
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
    QCOMPARE(window.results()->toPlainText(), "Extracted 1 file into caf\\xE9");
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
            ostrel::task::remove_tree(root_.toStdString(), name.toStdString());
        ++runs;
    }
    QVERIFY(runs > 10);
}

QTEST_MAIN(TaskWindowTest)
#include "task_window_test.moc"
