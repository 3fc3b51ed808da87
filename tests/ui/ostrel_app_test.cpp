// Drives the real OstrelApp as a person would: types into its fields, presses its buttons,
// answers its choosers and message boxes, and checks what the jobs leave on disk.
//
// Choosers and message boxes run their own event loops inside the button press that opened
// them, so a DialogDriver polls for the top modal dialog from a timer and answers it with
// the next answer a test has queued.
#include "ui/ostrel_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMap>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <deque>
#include <functional>
#include <vector>

#include "codec/archive.h"

namespace {

// What a test saw of one modal dialog: a message box's icon, title, text and number of
// buttons, or a chooser's kind, filters and default suffix.
struct Seen {
    QString kind;
    QString title;
    QString text;
    int buttons = 0;
};

QString describe_chooser(const QFileDialog& chooser) {
    QStringList parts;
    if (chooser.acceptMode() == QFileDialog::AcceptSave) {
        parts << "save";
        parts << (chooser.testOption(QFileDialog::DontConfirmOverwrite) ? "overwrites silently"
                                                                        : "asks to overwrite");
    } else if (chooser.fileMode() == QFileDialog::Directory) {
        return "folder";
    } else {
        parts << (chooser.fileMode() == QFileDialog::ExistingFile ? "open file" : "open other");
    }
    parts << chooser.nameFilters().join(";;");
    if (!chooser.defaultSuffix().isEmpty()) parts << "suffix " + chooser.defaultSuffix();
    return parts.join(", ");
}

Seen describe(QWidget* dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        const QString icon = box->icon() == QMessageBox::Critical      ? "error box"
                             : box->icon() == QMessageBox::Information ? "information box"
                                                                       : "other box";
        return {icon, box->windowTitle(), box->text(), int(box->buttons().size())};
    }
    if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
        return {"chooser", chooser->windowTitle(), describe_chooser(*chooser), 0};
    }
    return {"other", dialog->windowTitle(), {}, 0};
}

class DialogDriver : public QObject {
  public:
    using Answer = std::function<void(QWidget*)>;

    DialogDriver() {
        connect(&timer, &QTimer::timeout, this, &DialogDriver::poll);
        timer.start(5);
    }

    void then(Answer answer) { answers.push_back(std::move(answer)); }

    std::vector<Seen> seen;
    int answered = 0;

  private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        for (const QPointer<QWidget>& known : handled) {
            if (known == modal) return;
        }
        handled.emplace_back(modal);
        seen.push_back(describe(modal));
        // Only choosers and message boxes are answered; any other modal window is a fault
        // that the test sees in `seen`.
        if (!qobject_cast<QDialog*>(modal)) return;
        // A dialog nobody expected is closed, so that the test fails on what it saw
        // instead of hanging.
        Answer answer = [](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); };
        if (!answers.empty()) {
            answer = std::move(answers.front());
            answers.pop_front();
        }
        // Answered from the event loop rather than from inside this timer: an answer may
        // open a dialog of its own (the overwrite question), and Qt doesn't fire a timer
        // again while its previous activation is still running.
        QTimer::singleShot(0, modal, [this, modal, answer] {
            answer(modal);
            ++answered;
        });
    }

    QTimer timer;
    std::deque<Answer> answers;
    std::vector<QPointer<QWidget>> handled;
};

void press_button(QWidget* dialog, QMessageBox::StandardButton which) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    QVERIFY(box);
    QAbstractButton* button = box->button(which);
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
}

void press_ok(QWidget* dialog) { press_button(dialog, QMessageBox::Ok); }

void press_chooser_button(QWidget* dialog, QDialogButtonBox::ButtonRole role) {
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    for (QAbstractButton* button : buttons->buttons()) {
        if (buttons->buttonRole(button) == role) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    }
    QFAIL("the chooser has no such button");
}

// Enters a path in the chooser's name field, then presses its Open, Save or Choose button.
// The text is set in one go: typing it key by key pops up the field's completer, which then
// takes the click.
DialogDriver::Answer choose(const QString& path) {
    return [path](QWidget* dialog) {
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(name);
        name->setText(path);
        press_chooser_button(dialog, QDialogButtonBox::AcceptRole);
    };
}

void cancel(QWidget* dialog) { press_chooser_button(dialog, QDialogButtonBox::RejectRole); }

// One OstrelApp on screen, the driver for its dialogs, and a record of what its jobs did.
class Harness : public QObject {
  public:
    Harness() {
        qApp->installEventFilter(this);
        app.show();
    }
    ~Harness() override { qApp->removeEventFilter(this); }

    QPushButton* button(QLineEdit* entry, const QString& text) {
        for (auto* candidate : entry->parentWidget()->findChildren<QPushButton*>()) {
            if (candidate->text() == text) return candidate;
        }
        return nullptr;
    }

    void click(QLineEdit* entry, const QString& text) {
        QPushButton* target = button(entry, text);
        QVERIFY(target);
        QTest::mouseClick(target, Qt::LeftButton);
    }

    OstrelApp app;
    DialogDriver dialogs;
    QStringList busy_messages;  // the message of each busy window that was shown
    // Callbacks that jobs posted to the window and that have run: two per job. A test waits
    // for all of them before the window goes, since a job posts to it.
    int callbacks = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &app && event->type() == QEvent::MetaCall) ++callbacks;
        if (event->type() == QEvent::Show) {
            if (auto* busy = qobject_cast<BusyWindow*>(watched)) busy_messages << busy->message();
        }
        return false;
    }
};

void write_file(const QString& path, const QByteArray& bytes) {
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Every file under root by its relative path, with its content.
QMap<QString, QByteArray> files_under(const QString& root) {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            files.insert(QDir(root).relativeFilePath(path), file.readAll());
    }
    return files;
}

// A small tree with nesting, an empty file and content longer than one read.
void make_sample_tree(const QString& root) {
    QByteArray pattern;
    for (int i = 0; i < 300000; ++i) pattern.append(char(i * 7 + i / 251));
    write_file(root + "/notes.txt", "packed and checked\n");
    write_file(root + "/sub/data.bin", pattern);
    write_file(root + "/sub/deeper/empty", "");
}

// What the codec itself says for these arguments: its error text, or the success text.
QString codec_outcome(bool packing, const QString& source, const QString& destination) {
    try {
        if (packing) {
            ostrel::folder_to_binary(source.toStdString(), destination.toStdString());
            return "Folder converted to binary successfully!";
        }
        ostrel::binary_to_folder(source.toStdString(), destination.toStdString());
        return "Binary converted to folder successfully!";
    } catch (const ostrel::ConversionError& error) {
        return QString::fromUtf8(error.what());
    }
}

}  // namespace

class OstrelAppTest : public QObject {
    Q_OBJECT

  private slots:
    void window_layout();
    void accessible_names();
    void empty_field_shows_error_data();
    void empty_field_shows_error();
    void browse_data();
    void browse();
    void cancelled_destination_does_nothing_data();
    void cancelled_destination_does_nothing();
    void packing_job();
    void extracting_job();
    void failing_job_data();
    void failing_job();
    void two_jobs_share_one_busy_window();
    void show_and_hide_loading_twice();
    void new_folder_name_data();
    void new_folder_name();
    void focus_returns_to_convert_data();
    void focus_returns_to_convert();
    void window_icon_data();
    void window_icon();
    void busy_window_offers_no_minimise_or_maximise();
    void minimised_window_returns_for_the_result();
    void drop_data();
    void drop();
    void message_box_text();
};

void OstrelAppTest::window_layout() {
    Harness h;
    QCOMPARE(h.app.windowTitle(), QString("Ostrel"));
    QCOMPARE(h.app.size(), QSize(600, 300));
    QVERIFY(h.app.maximumSize().width() > 600);  // resizable
    QVERIFY(!h.app.loading_window);

    for (QLineEdit* entry : {h.app.folder_entry, h.app.binary_entry}) {
        const int text_width = entry->fontMetrics().averageCharWidth() * 50;
        QVERIFY2(entry->width() >= text_width && entry->width() <= text_width + 20,
                 qPrintable(QString::number(entry->width())));
        QPushButton* browse = h.button(entry, "Browse");
        QPushButton* convert = h.button(entry, "Convert");
        QVERIFY(browse && convert);
        // Left to right with 5 px beside the field, none beside Browse, 10 px beside Convert,
        // 20 px of row padding before it all.
        QCOMPARE(entry->x(), 20 + 5);
        QCOMPARE(browse->x(), entry->geometry().right() + 1 + 5);
        QCOMPARE(convert->x(), browse->geometry().right() + 1 + 10);
    }
    const QList<QLabel*> labels = h.app.findChildren<QLabel*>();
    QStringList headings;
    for (QLabel* label : labels) {
        headings << label->text();
        QCOMPARE(label->font().family(), QString("Arial"));
        QCOMPARE(label->font().pointSize(), 12);
        QVERIFY(label->font().bold());
        QCOMPARE(label->x(), 20);
    }
    QCOMPARE(headings, QStringList({"Folder to Binary", "Binary to Folder"}));

    // A wider, taller window leaves its extra room empty at the right and below.
    const QRect before = h.app.binary_entry->parentWidget()->geometry();
    const int convert_x = h.button(h.app.folder_entry, "Convert")->x();
    h.app.resize(900, 500);
    QTRY_COMPARE(h.app.binary_entry->parentWidget()->width(), 900);
    QCOMPARE(h.app.binary_entry->parentWidget()->y(), before.y());
    QCOMPARE(h.app.binary_entry->parentWidget()->height(), before.height());
    QCOMPARE(h.button(h.app.folder_entry, "Convert")->x(), convert_x);
}

// Both rows show the same "Browse" and "Convert"; what a screen reader announces must say
// which row each belongs to, and the visible texts stay as they are.
void OstrelAppTest::accessible_names() {
    Harness h;
    QStringList names;
    for (QLineEdit* entry : {h.app.folder_entry, h.app.binary_entry}) {
        for (QWidget* widget : std::initializer_list<QWidget*>{
                 entry, h.button(entry, "Browse"), h.button(entry, "Convert")}) {
            QVERIFY(widget);
            QVERIFY2(!widget->accessibleDescription().isEmpty(),
                     qPrintable(widget->accessibleName()));
            names << widget->accessibleName();
        }
    }
    QCOMPARE(names, QStringList({"Folder to pack", "Browse for the folder to pack",
                                 "Pack the folder", "Archive to extract",
                                 "Browse for the archive to extract", "Extract the archive"}));
}

void OstrelAppTest::empty_field_shows_error_data() {
    QTest::addColumn<bool>("upper");
    QTest::addColumn<QString>("message");
    QTest::newRow("upper row") << true << "Please select a folder first";
    QTest::newRow("lower row") << false << "Please select a binary file first";
}

void OstrelAppTest::empty_field_shows_error() {
    QFETCH(bool, upper);
    QFETCH(QString, message);
    Harness h;
    h.dialogs.then(press_ok);
    h.click(upper ? h.app.folder_entry : h.app.binary_entry, "Convert");

    // Only the box: no chooser before it, no busy window after it.
    QCOMPARE(h.dialogs.seen.size(), size_t(1));
    const Seen& box = h.dialogs.seen[0];
    QCOMPARE(box.kind, QString("error box"));
    QCOMPARE(box.title, QString("Error"));
    QCOMPARE(box.text, message);
    QCOMPARE(box.buttons, 1);
    QCOMPARE(h.dialogs.answered, 1);
    QVERIFY(h.busy_messages.isEmpty());
    QVERIFY(!h.app.loading_window);
}

void OstrelAppTest::browse_data() {
    QTest::addColumn<bool>("upper");
    QTest::addColumn<QString>("typed");  // the field's text before Browse
    QTest::addColumn<QString>("pick");   // under the temporary folder; empty: cancel
    QTest::addColumn<QString>("chooser");
    const QString folder = "folder";
    const QString open = "open file, Binary Files (*.ostr)";
    QTest::newRow("folder picked") << true << "typed by hand"
                                   << "picked" << folder;
    QTest::newRow("folder cancelled") << true << "typed by hand"
                                      << "" << folder;
    QTest::newRow("folder cancelled, empty") << true << ""
                                             << "" << folder;
    QTest::newRow("archive picked") << false << ""
                                    << "picked.ostr" << open;
    QTest::newRow("archive cancelled") << false << " typed by hand.ostr"
                                       << "" << open;
}

void OstrelAppTest::browse() {
    QFETCH(bool, upper);
    QFETCH(QString, typed);
    QFETCH(QString, pick);
    QFETCH(QString, chooser);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString picked = dir.filePath(pick);
    if (!pick.isEmpty()) {
        if (upper)
            QVERIFY(QDir().mkdir(picked));
        else
            write_file(picked, "OSTR");
    }
    Harness h;
    QLineEdit* entry = upper ? h.app.folder_entry : h.app.binary_entry;
    QTest::keyClicks(entry, typed);
    QCOMPARE(entry->text(), typed);

    if (pick.isEmpty())
        h.dialogs.then(cancel);
    else
        h.dialogs.then(choose(picked));
    h.click(entry, "Browse");

    QCOMPARE(h.dialogs.seen.size(), size_t(1));
    QCOMPARE(h.dialogs.seen[0].kind, QString("chooser"));
    QCOMPARE(h.dialogs.seen[0].text, chooser);
    QCOMPARE(entry->text(), pick.isEmpty() ? typed : picked);
    QVERIFY(h.busy_messages.isEmpty());
}

void OstrelAppTest::cancelled_destination_does_nothing_data() {
    QTest::addColumn<bool>("upper");
    QTest::addColumn<QString>("chooser");
    QTest::newRow("save chooser") << true
                                  << "save, asks to overwrite, Ostrel Files (*.ostr), suffix ostr";
    QTest::newRow("folder chooser") << false << "folder";
}

void OstrelAppTest::cancelled_destination_does_nothing() {
    QFETCH(bool, upper);
    QFETCH(QString, chooser);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    make_sample_tree(dir.filePath("source"));
    const QString archive = dir.filePath("sample.ostr");
    ostrel::folder_to_binary(dir.filePath("source").toStdString(), archive.toStdString());
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    Harness h;
    QLineEdit* entry = upper ? h.app.folder_entry : h.app.binary_entry;
    const QString source = upper ? dir.filePath("source") : archive;
    QTest::keyClicks(entry, source);
    h.dialogs.then(cancel);
    h.click(entry, "Convert");

    QCOMPARE(h.dialogs.seen.size(), size_t(1));
    QCOMPARE(h.dialogs.seen[0].text, chooser);
    QCoreApplication::processEvents();
    QVERIFY(h.busy_messages.isEmpty());
    QVERIFY(!h.app.loading_window);
    QCOMPARE(h.dialogs.seen.size(), size_t(1));
    QCOMPARE(entry->text(), source);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

// Answers a job's result box, after checking that the busy window went while the box is up.
static DialogDriver::Answer dismiss_result(Harness& h, bool& busy_gone_under_box) {
    return [&h, &busy_gone_under_box](QWidget* box) {
        QTRY_VERIFY(!h.app.loading_window);
        busy_gone_under_box = box->isVisible() && h.app.findChildren<BusyWindow*>().isEmpty();
        press_ok(box);
    };
}

void OstrelAppTest::packing_job() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath("source");
    make_sample_tree(source);

    Harness h;
    QTest::keyClicks(h.app.folder_entry, source);
    bool busy_gone_under_box = false;
    h.dialogs.then(choose(dir.filePath("packed")));  // no extension: the chooser adds it
    h.dialogs.then(dismiss_result(h, busy_gone_under_box));
    h.click(h.app.folder_entry, "Convert");
    QTRY_COMPARE(h.callbacks, 2);
    QTRY_COMPARE(h.dialogs.answered, 2);

    QCOMPARE(h.busy_messages, QStringList{"Converting folder to binary..."});
    QCOMPARE(h.dialogs.seen.size(), size_t(2));
    QCOMPARE(h.dialogs.seen[1].kind, QString("information box"));
    QCOMPARE(h.dialogs.seen[1].title, QString("Success"));
    QCOMPARE(h.dialogs.seen[1].text, QString("Folder converted to binary successfully!"));
    QCOMPARE(h.dialogs.seen[1].buttons, 1);
    QVERIFY(busy_gone_under_box);
    QVERIFY(h.app.folder_entry->isEnabled());

    QVERIFY(!QFile::exists(dir.filePath("packed")));
    const QString check = dir.filePath("check");
    ostrel::binary_to_folder(dir.filePath("packed.ostr").toStdString(), check.toStdString());
    QCOMPARE(files_under(check), files_under(source));
}

void OstrelAppTest::extracting_job() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath("source");
    make_sample_tree(source);
    const QString archive = dir.filePath("sample.ostr");
    ostrel::folder_to_binary(source.toStdString(), archive.toStdString());
    const QString out = dir.filePath("out");
    QVERIFY(QDir().mkdir(out));

    Harness h;
    bool busy_gone_under_box = false;
    h.dialogs.then(choose(archive));
    h.click(h.app.binary_entry, "Browse");
    QCOMPARE(h.app.binary_entry->text(), archive);
    h.dialogs.then(choose(out));
    h.dialogs.then(dismiss_result(h, busy_gone_under_box));
    h.click(h.app.binary_entry, "Convert");
    QTRY_COMPARE(h.callbacks, 2);
    QTRY_COMPARE(h.dialogs.answered, 3);

    QCOMPARE(h.busy_messages, QStringList{"Extracting binary to folder..."});
    QCOMPARE(h.dialogs.seen.size(), size_t(3));
    QCOMPARE(h.dialogs.seen[1].text, QString("folder"));
    QCOMPARE(h.dialogs.seen[2].kind, QString("information box"));
    QCOMPARE(h.dialogs.seen[2].title, QString("Success"));
    QCOMPARE(h.dialogs.seen[2].text, QString("Binary converted to folder successfully!"));
    QVERIFY(busy_gone_under_box);
    QCOMPARE(files_under(out), files_under(source));
}

void OstrelAppTest::failing_job_data() {
    QTest::addColumn<bool>("packing");
    QTest::addColumn<QString>("source");  // "@/" stands for the temporary folder
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");  // empty: whatever the codec itself says
    QTest::newRow("pack a plain file") << true << "@/plain.txt"
                                       << "Conversion Error"
                                       << "";
    QTest::newRow("extract a file that isn't an archive")
        << false << "@/not_an_archive.ostr"
        << "Extraction Error"
        << "Extraction failed: Invalid file format";
    QTest::newRow("extract a file that doesn't exist") << false << "@/missing.ostr"
                                                       << "Extraction Error"
                                                       << "";
}

void OstrelAppTest::failing_job() {
    QFETCH(bool, packing);
    QFETCH(QString, source);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    source.replace("@/", dir.path() + "/");
    write_file(dir.filePath("plain.txt"), "just text\n");
    write_file(dir.filePath("not_an_archive.ostr"), "NOT AN ARCHIVE, BUT LONG ENOUGH");
    const QString destination = packing ? dir.filePath("out.ostr") : dir.filePath("out");
    if (!packing) QVERIFY(QDir().mkdir(destination));
    if (text.isEmpty()) {
        text = codec_outcome(packing, source, dir.filePath("direct"));
        QVERIFY(text.startsWith(packing ? "Conversion failed: " : "Extraction failed: "));
    }

    Harness h;
    QLineEdit* entry = packing ? h.app.folder_entry : h.app.binary_entry;
    QTest::keyClicks(entry, source);
    bool busy_gone_under_box = false;
    h.dialogs.then(choose(destination));
    h.dialogs.then(dismiss_result(h, busy_gone_under_box));
    h.click(entry, "Convert");
    QTRY_COMPARE(h.callbacks, 2);
    QTRY_COMPARE(h.dialogs.answered, 2);

    QCOMPARE(h.busy_messages.size(), 1);
    QCOMPARE(h.dialogs.seen.size(), size_t(2));
    QCOMPARE(h.dialogs.seen[1].kind, QString("error box"));
    QCOMPARE(h.dialogs.seen[1].title, title);
    QCOMPARE(h.dialogs.seen[1].text, text);
    QCOMPARE(h.dialogs.seen[1].buttons, 1);
    QVERIFY(busy_gone_under_box);
    QVERIFY(entry->isEnabled());
    if (!packing) QVERIFY(QDir(destination).isEmpty());
}

// The first job is a long one: it packs a sparse file of 4 GiB, which reads as zeros at once
// but still takes seconds to hash and copy. (Only regular files can be archives, so a named
// pipe can't hold a job at a gate.) The second job, a small extraction, starts and ends
// while the first still runs.
void OstrelAppTest::two_jobs_share_one_busy_window() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath("source");
    make_sample_tree(source);
    const QString archive = dir.filePath("sample.ostr");
    ostrel::folder_to_binary(source.toStdString(), archive.toStdString());
    const QString out = dir.filePath("out");
    QVERIFY(QDir().mkdir(out));
    const QString big = dir.filePath("big");
    QVERIFY(QDir().mkdir(big));
    {
        QFile sparse(big + "/zeros");
        QVERIFY(sparse.open(QIODevice::WriteOnly));
        QVERIFY(sparse.resize(qint64(4) << 30));
    }
    // The long job's archive goes to memory where there is a tmpfs for it, not to disk.
    QTemporaryDir scratch(QDir("/dev/shm").exists() ? "/dev/shm/ostrel-ui-XXXXXX" : QString());
    QVERIFY(scratch.isValid());
    const QString long_archive = scratch.filePath("long.ostr");

    Harness h;
    QTest::keyClicks(h.app.folder_entry, big);
    h.dialogs.then(choose(long_archive));
    h.click(h.app.folder_entry, "Convert");
    QCOMPARE(h.dialogs.seen.size(), size_t(1));
    QCOMPARE(h.busy_messages, QStringList{"Converting folder to binary..."});
    QVERIFY(h.app.loading_window && h.app.loading_window->isVisible());

    // While it is up, clicks and keys in the main window do nothing...
    h.click(h.app.binary_entry, "Browse");
    h.click(h.app.folder_entry, "Convert");
    QTest::keyClicks(h.app.folder_entry, "x");
    QCOMPARE(h.dialogs.seen.size(), size_t(1));
    QCOMPARE(h.app.folder_entry->text(), big);
    // ...and the bar keeps moving, since the job runs off the UI thread.
    const QImage first = h.app.progress->grab().toImage();
    QTRY_VERIFY(h.app.progress->grab().toImage() != first);

    // A second "Convert" that gets through keeps the busy window and its text.
    bool busy_gone_under_box = false;
    h.app.binary_entry->setText(archive);
    h.dialogs.then(choose(out));
    h.dialogs.then(dismiss_result(h, busy_gone_under_box));
    h.app.start_binary_conversion();
    QVERIFY(h.app.loading_window);
    QCOMPARE(h.app.loading_window->message(), QString("Converting folder to binary..."));
    QTRY_COMPARE(h.dialogs.answered, 3);
    QTRY_COMPARE(h.callbacks, 2);
    QCOMPARE(h.dialogs.seen[2].text, QString("Binary converted to folder successfully!"));
    QVERIFY(busy_gone_under_box);
    QCOMPARE(files_under(out), files_under(source));
    // The first job still runs, yet the window takes input again.
    QCOMPARE(h.callbacks, 2);
    QVERIFY(h.app.folder_entry->isEnabled());
    QCOMPARE(h.busy_messages.size(), 1);

    // The first job ends in its own box; its hide_loading finds nothing to hide.
    h.dialogs.then(press_ok);
    QTRY_COMPARE_WITH_TIMEOUT(h.callbacks, 4, 300000);
    QTRY_COMPARE(h.dialogs.answered, 4);
    QCOMPARE(h.dialogs.seen[3].title, QString("Success"));
    QCOMPARE(h.dialogs.seen[3].text, QString("Folder converted to binary successfully!"));
    QVERIFY(!h.app.loading_window);
    QCOMPARE(h.busy_messages.size(), 1);
    const ostrel::VerifySummary packed = ostrel::verify_binary(long_archive.toStdString());
    QCOMPARE(packed.files, std::uint64_t(1));
    QCOMPARE(packed.bytes, std::uint64_t(4) << 30);
}

void OstrelAppTest::show_and_hide_loading_twice() {
    Harness h;
    h.app.hide_loading();  // nothing to hide
    QVERIFY(!h.app.loading_window);

    h.app.show_loading("first");
    QPointer<BusyWindow> shown = h.app.loading_window.get();
    QVERIFY(shown);
    h.app.show_loading("second");
    QCOMPARE(h.app.loading_window.get(), shown.data());
    QCOMPARE(h.app.findChildren<BusyWindow*>().size(), 1);
    QCOMPARE(shown->message(), QString("first"));
    QCOMPARE(h.busy_messages, QStringList{"first"});

    QCOMPARE(shown->windowTitle(), QString("Please wait..."));
    QVERIFY(shown->isWindow());
    QCOMPARE(shown->parentWidget(), &h.app);
    QCOMPARE(shown->size(), QSize(450, 200));
    QCOMPARE(shown->minimumSize(), shown->maximumSize());  // not resizable
    QVERIFY(shown->findChildren<QAbstractButton*>().isEmpty());
    QVERIFY(h.app.progress);
    QCOMPARE(h.app.progress->width(), 250);
    QCOMPARE(h.app.progress->minimum(), 0);
    QCOMPARE(h.app.progress->maximum(), 0);
    QVERIFY(h.app.progress->is_animating());
    // The close request is refused.
    QVERIFY(!shown->close());
    QVERIFY(shown->isVisible());
    // No modal window stands between the window manager and the main window's own close
    // button; the rows are held back instead.
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(!h.app.folder_entry->isEnabled());
    QVERIFY(!h.app.binary_entry->isEnabled());

    h.app.hide_loading();
    QVERIFY(!h.app.loading_window);
    QVERIFY(!shown);  // destroyed, with its bar
    QVERIFY(!h.app.progress);
    QVERIFY(h.app.folder_entry->isEnabled());
    h.app.hide_loading();
    QVERIFY(!h.app.loading_window);
    QVERIFY(h.app.binary_entry->isEnabled());

    // Closing the main window while a busy window is up is not refused.
    h.app.show_loading("again");
    QVERIFY(h.app.close());
    QVERIFY(!h.app.isVisible());
}

// Types `path` into a folder chooser's name field and accepts it, by Return or by the Choose
// button; a chooser that stays open refuses the name and is then cancelled. Any box the
// chooser opens on the way is answered by the next answer queued after this one.
static DialogDriver::Answer type_folder(const QString& path, bool by_return, bool& refused) {
    return [path, by_return, &refused](QWidget* dialog) {
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(name);
        name->setText(path);
        if (by_return)
            QTest::keyClick(name, Qt::Key_Return);
        else
            press_chooser_button(dialog, QDialogButtonBox::AcceptRole);
        refused = dialog->isVisible();
        if (refused) cancel(dialog);
    };
}

void OstrelAppTest::new_folder_name_data() {
    QTest::addColumn<bool>("destination");  // the lower "Convert"'s chooser, else upper "Browse"
    QTest::addColumn<QString>("typed");     // "@/" stands for the temporary folder
    QTest::addColumn<bool>("by_return");    // Return in the name field, else the Choose button
    QTest::addColumn<QString>("outcome");   // "taken", "refused" or "refused with a box"
    QTest::newRow("new folder, Choose") << true << "@/new" << false << "taken";
    QTest::newRow("new folder, Return") << true << "@/new" << true << "taken";
    QTest::newRow("new folder in new folders") << true << "@/new/deeper/still" << false << "taken";
    QTest::newRow("existing file") << true << "@/sample.ostr" << true << "refused";
    QTest::newRow("dangling link") << true << "@/dangling" << true << "refused with a box";
    // The source of a packing must exist; Qt's chooser says so.
    QTest::newRow("Browse still refuses a new folder")
        << false << "@/new" << true << "refused with a box";
}

void OstrelAppTest::new_folder_name() {
    QFETCH(bool, destination);
    QFETCH(QString, typed);
    QFETCH(bool, by_return);
    QFETCH(QString, outcome);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath("source");
    make_sample_tree(source);
    const QString archive = dir.filePath("sample.ostr");
    ostrel::folder_to_binary(source.toStdString(), archive.toStdString());
    QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath("dangling")));
    typed.replace("@/", dir.path() + "/");

    Harness h;
    QLineEdit* entry = destination ? h.app.binary_entry : h.app.folder_entry;
    entry->setText(destination ? archive : "typed by hand");
    bool refused = false;
    bool busy_gone_under_box = false;
    h.dialogs.then(type_folder(typed, by_return, refused));
    if (outcome == "taken") h.dialogs.then(dismiss_result(h, busy_gone_under_box));
    if (outcome == "refused with a box") h.dialogs.then(press_ok);
    h.click(entry, destination ? "Convert" : "Browse");

    QTRY_COMPARE(h.dialogs.answered, outcome == "refused" ? 1 : 2);
    QCOMPARE(h.dialogs.seen[0].text, QString("folder"));
    if (outcome == "taken") {
        QTRY_COMPARE(h.callbacks, 2);
        QVERIFY(!refused);
        QCOMPARE(h.dialogs.seen.size(), size_t(2));
        QCOMPARE(h.dialogs.seen[1].title, QString("Success"));
        QVERIFY(busy_gone_under_box);
        QCOMPARE(files_under(typed), files_under(source));
        return;
    }
    QVERIFY(refused);
    QCOMPARE(h.dialogs.seen.size(), size_t(outcome == "refused" ? 1 : 2));
    if (outcome == "refused with a box")
        QVERIFY2(h.dialogs.seen[1].text.contains("Directory not found"),
                 qPrintable(h.dialogs.seen[1].text));
    QVERIFY(h.busy_messages.isEmpty());
    QCOMPARE(entry->text(), destination ? archive : QString("typed by hand"));
    QVERIFY(!QFileInfo(dir.filePath("new")).exists());
}

void OstrelAppTest::focus_returns_to_convert_data() {
    QTest::addColumn<bool>("upper");
    QTest::addColumn<QString>("source");  // "@/" stands for the temporary folder; empty: none
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("title");  // of the box that ends it
    QTest::newRow("packing") << true << "@/source"
                             << "@/packed.ostr"
                             << "Success";
    QTest::newRow("packing fails") << true << "@/plain.txt"
                                   << "@/packed.ostr"
                                   << "Conversion Error";
    QTest::newRow("extracting") << false << "@/sample.ostr"
                                << "@/out"
                                << "Success";
    QTest::newRow("extracting fails") << false << "@/missing.ostr"
                                      << "@/out"
                                      << "Extraction Error";
    // No job, so the rows were never disabled: this worked before, and must keep working.
    QTest::newRow("empty field") << true << ""
                                 << ""
                                 << "Error";
}

// Once a job's result box goes, the keyboard is back on the "Convert" that started the job,
// although the rows were disabled while it ran: a Space then starts the next job, instead of
// going into a field.
void OstrelAppTest::focus_returns_to_convert() {
    QFETCH(bool, upper);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(QString, title);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    make_sample_tree(dir.filePath("source"));
    write_file(dir.filePath("plain.txt"), "just text\n");
    ostrel::folder_to_binary(dir.filePath("source").toStdString(),
                             dir.filePath("sample.ostr").toStdString());
    QVERIFY(QDir().mkdir(dir.filePath("out")));
    source.replace("@/", dir.path() + "/");
    destination.replace("@/", dir.path() + "/");

    Harness h;
    QVERIFY(QTest::qWaitForWindowActive(&h.app));
    QLineEdit* entry = upper ? h.app.folder_entry : h.app.binary_entry;
    QPushButton* convert = h.button(entry, "Convert");
    entry->setText(source);
    entry->setFocus();
    const bool job = !source.isEmpty();
    bool busy_gone_under_box = false;
    if (job) {
        h.dialogs.then(choose(destination));
        h.dialogs.then(dismiss_result(h, busy_gone_under_box));
    } else {
        h.dialogs.then(press_ok);
    }
    h.click(entry, "Convert");
    if (job) QTRY_COMPARE(h.callbacks, 2);
    QTRY_COMPARE(h.dialogs.answered, job ? 2 : 1);
    QCOMPARE(h.dialogs.seen.back().title, title);

    // The focus the window gives back when it is active again. (The offscreen platform
    // doesn't activate a window again when a modal box above it goes.)
    QCOMPARE(h.app.focusWidget(), convert);
}

namespace {

// Puts the icon theme `name`, looked up under `folder` alone, in place for one scope.
class IconThemeScope {
  public:
    IconThemeScope(const QString& folder, const QString& name)
        : paths_(QIcon::themeSearchPaths()),
          fallback_paths_(QIcon::fallbackSearchPaths()),
          name_(QIcon::themeName()) {
        QIcon::setThemeSearchPaths({folder});
        QIcon::setFallbackSearchPaths({});
        QIcon::setThemeName(name);
    }
    ~IconThemeScope() {
        QIcon::setThemeSearchPaths(paths_);
        QIcon::setFallbackSearchPaths(fallback_paths_);
        QIcon::setThemeName(name_);
    }

  private:
    QStringList paths_;
    QStringList fallback_paths_;
    QString name_;
};

}  // namespace

void OstrelAppTest::window_icon_data() {
    QTest::addColumn<bool>("theme_has_it");
    QTest::newRow("the theme's icon") << true;
    QTest::newRow("no icon in the theme: the bundled one") << false;
}

void OstrelAppTest::window_icon() {
    QFETCH(bool, theme_has_it);
    // A theme of one fixed size; its ostrel icon is plain red, unlike the bundled one.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    write_file(dir.filePath("test/index.theme"),
               "[Icon Theme]\nName=test\nDirectories=32x32/apps\n\n"
               "[32x32/apps]\nSize=32\nType=Fixed\n");
    QVERIFY(QDir().mkpath(dir.filePath("test/32x32/apps")));
    if (theme_has_it) {
        QImage red(32, 32, QImage::Format_ARGB32);
        red.fill(Qt::red);
        QVERIFY(red.save(dir.filePath("test/32x32/apps/ostrel.png")));
    }
    const IconThemeScope theme(dir.path(), "test");

    Harness h;
    const QIcon icon = h.app.windowIcon();
    QVERIFY(!icon.isNull());
    if (theme_has_it) {
        QCOMPARE(icon.name(), QString("ostrel"));
        QCOMPARE(icon.pixmap(32).toImage().pixelColor(16, 16), QColor(Qt::red));
    } else {
        // Every size of the bundled PNGs, drawn as they are.
        for (int size : {16, 24, 32, 48, 64, 128, 256}) {
            const QImage bundled(QString(":/ostrel/icons/ostrel_%1.png").arg(size));
            QCOMPARE(bundled.size(), QSize(size, size));
            // In the format QIcon draws in, since a conversion from it rounds.
            QCOMPARE(icon.pixmap(size).toImage(),
                     bundled.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        }
    }
    // The busy window and the boxes are children of the window and show the same icon.
    h.app.show_loading("busy");
    QCOMPARE(h.app.loading_window->windowIcon().cacheKey(), icon.cacheKey());
    h.app.hide_loading();
}

// The window manager gets no minimise and no maximise button for the busy window: minimising
// it took the main window along. Closing is still offered, and still refused.
void OstrelAppTest::busy_window_offers_no_minimise_or_maximise() {
    Harness h;
    h.app.show_loading("busy");
    BusyWindow* busy = h.app.loading_window.get();
    QVERIFY(busy);
    const Qt::WindowFlags flags = busy->windowFlags();
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
    // With this hint the window manager is offered only the buttons named below.
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowContextHelpButtonHint));
    QCOMPARE(busy->minimumSize(), busy->maximumSize());
    QVERIFY(!busy->close());
    QVERIFY(busy->isVisible());
    h.app.hide_loading();
}

// A window minimised during a job comes back for the job's result box, keeping its other
// states: openbox minimises the main window along with the busy window, whatever the busy
// window's hints say.
void OstrelAppTest::minimised_window_returns_for_the_result() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    make_sample_tree(dir.filePath("source"));

    Harness h;
    h.app.setWindowState(Qt::WindowMaximized);
    h.app.folder_entry->setText(dir.filePath("source"));
    Qt::WindowStates under_box;
    h.dialogs.then([&h, &dir](QWidget* chooser) {
        h.app.setWindowState(h.app.windowState() | Qt::WindowMinimized);
        choose(dir.filePath("packed.ostr"))(chooser);
    });
    h.dialogs.then([&h, &under_box](QWidget* box) {
        under_box = h.app.windowState();
        press_ok(box);
    });
    h.click(h.app.folder_entry, "Convert");
    QTRY_COMPARE(h.callbacks, 2);
    QTRY_COMPARE(h.dialogs.answered, 2);
    QCOMPARE(h.dialogs.seen[1].title, QString("Success"));
    QCOMPARE(under_box, Qt::WindowStates(Qt::WindowMaximized));
}

void OstrelAppTest::drop_data() {
    QTest::addColumn<bool>("upper");
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QString>("text");      // plain text in the drop as well, if any
    QTest::addColumn<QString>("expected");  // empty: the field keeps what was typed
    const QUrl folder = QUrl::fromLocalFile("/tmp/some folder");
    const QUrl file = QUrl::fromLocalFile("/tmp/packed #1.ostr");
    QTest::newRow("local folder") << true << QList<QUrl>{folder} << ""
                                  << "/tmp/some folder";
    QTest::newRow("local file") << false << QList<QUrl>{file} << ""
                                << "/tmp/packed #1.ostr";
    // What a file manager sends: the URL, and the same URL as text.
    QTest::newRow("file manager's drop")
        << false << QList<QUrl>{file} << file.toString() << "/tmp/packed #1.ostr";
    QTest::newRow("plain text") << true << QList<QUrl>{} << "/tmp/dragged text"
                                << "";
    QTest::newRow("remote URL") << false << QList<QUrl>{QUrl("https://example.org/a.ostr")}
                                << "https://example.org/a.ostr"
                                << "";
    QTest::newRow("file URL on another host")
        << false << QList<QUrl>{QUrl("file://server/share/a.ostr")} << ""
        << "";
    QTest::newRow("two files") << true << QList<QUrl>{folder, file} << ""
                               << "";
}

void OstrelAppTest::drop() {
    QFETCH(bool, upper);
    QFETCH(QList<QUrl>, urls);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    Harness h;
    QLineEdit* entry = upper ? h.app.folder_entry : h.app.binary_entry;
    QTest::keyClicks(entry, "typed by hand");
    QMimeData data;
    if (!urls.isEmpty()) data.setUrls(urls);
    if (!text.isEmpty()) data.setText(text);

    const QPoint inside = entry->rect().center();
    QDragEnterEvent enter(inside, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(entry, &enter);
    QDragMoveEvent move(inside, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(entry, &move);
    QDropEvent drop(inside, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(entry, &drop);

    const bool taken = !expected.isEmpty();
    // The cursor promises only the drops that are then taken.
    QCOMPARE(enter.isAccepted(), taken);
    QCOMPARE(move.isAccepted(), taken);
    QCOMPARE(drop.isAccepted(), taken);
    QCOMPARE(entry->text(), taken ? expected : QString("typed by hand"));
}

// What a test saw of a result box's text, and of copying it.
struct TextSeen {
    QString text;
    bool fits = false;              // every line within the label, the label within the box
    bool tall_enough = false;       // the label has room for all the lines
    QString copied_from_button;     // Ctrl+C with the focus on the button
    bool tab_reaches_text = false;  // Tab moves the focus from the button to the text
    QString copied_unselected;      // Ctrl+C on the text with nothing selected
    QString selected_by_keys;       // Ctrl+Home, then Shift+Right ten times
    QString copied_by_keys;
    QString selected_by_mouse;  // a double click on the first word
    QString copied_by_mouse;
};

static DialogDriver::Answer read_box(TextSeen& seen) {
    return [&seen](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        QVERIFY(box);
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        QVERIFY(label);
        seen.text = box->text();
        // The label draws its text through this document; its size is the laid-out text's.
        auto* document = label->findChild<QTextDocument*>();
        QVERIFY(document);
        QTRY_VERIFY(box->isVisible());
        QCoreApplication::processEvents();
        const QRect room = label->contentsRect();
        seen.fits = document->size().width() <= room.width() + 1 &&
                    label->geometry().right() < box->width();
        seen.tall_enough = document->size().height() <= room.height() + 1;

        QClipboard* clipboard = QGuiApplication::clipboard();
        auto copy = [&](QWidget* target) {
            clipboard->setText("(nothing copied)");
            QTest::keyClick(target, Qt::Key_C, Qt::ControlModifier);
            return clipboard->text();
        };
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        QVERIFY(ok);
        QCOMPARE(box->focusWidget(), ok);
        seen.copied_from_button = copy(ok);
        QTest::keyClick(ok, Qt::Key_Tab);
        seen.tab_reaches_text = box->focusWidget() == label;
        seen.copied_unselected = copy(label);
        QTest::keyClick(label, Qt::Key_Home, Qt::ControlModifier);
        for (int i = 0; i < 10; ++i) QTest::keyClick(label, Qt::Key_Right, Qt::ShiftModifier);
        seen.selected_by_keys = label->selectedText();
        seen.copied_by_keys = copy(label);
        QTest::mouseDClick(label, Qt::LeftButton, Qt::NoModifier,
                           room.topLeft() + QPoint(4, label->fontMetrics().height() / 2));
        seen.selected_by_mouse = label->selectedText();
        seen.copied_by_mouse = copy(label);
        press_ok(box);
    };
}

// A name of 240 characters with no break in it is far wider than any box: the box wraps it
// inside its width, grows to show every line, and keeps its text exactly the codec's.
void OstrelAppTest::message_box_text() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString missing = dir.filePath(QString(240, 'n') + ".ostr");
    const QString expected = codec_outcome(false, missing, dir.filePath("direct"));
    QVERIFY(expected.contains(QString(240, 'n')));
    QVERIFY(QDir().mkdir(dir.filePath("out")));

    Harness h;
    h.app.binary_entry->setText(missing);
    TextSeen seen;
    h.dialogs.then(choose(dir.filePath("out")));
    h.dialogs.then(read_box(seen));
    h.click(h.app.binary_entry, "Convert");
    QTRY_COMPARE(h.callbacks, 2);
    QTRY_COMPARE(h.dialogs.answered, 2);

    QCOMPARE(h.dialogs.seen[1].kind, QString("error box"));
    QCOMPARE(h.dialogs.seen[1].title, QString("Extraction Error"));
    QCOMPARE(h.dialogs.seen[1].buttons, 1);
    QCOMPARE(seen.text, expected);
    QVERIFY(seen.fits);
    QVERIFY(seen.tall_enough);
    QCOMPARE(seen.copied_from_button, expected);
    QVERIFY(seen.tab_reaches_text);
    QCOMPARE(seen.copied_unselected, expected);
    QCOMPARE(seen.selected_by_keys, expected.left(10));
    QCOMPARE(seen.copied_by_keys, expected.left(10));
    QCOMPARE(seen.selected_by_mouse, QString("Extraction"));
    QCOMPARE(seen.copied_by_mouse, QString("Extraction"));
}

QTEST_MAIN(OstrelAppTest)
#include "ostrel_app_test.moc"
