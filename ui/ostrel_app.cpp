#include "ui/ostrel_app.h"

#include <QFileDialog>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>
#include <exception>
#include <system_error>
#include <thread>

#include "codec/archive.h"
#include "ui/destination_chooser.h"
#include "ui/message_box.h"
#include "ui/path_field.h"

namespace {

constexpr int WINDOW_WIDTH = 600;
constexpr int WINDOW_HEIGHT = 300;
constexpr int ROW_PADDING_X = 20;
constexpr int ROW_PADDING_Y = 10;
constexpr int HEADING_POINT_SIZE = 12;
constexpr int ENTRY_CHARS = 50;
constexpr int ENTRY_SPACE = 5;
constexpr int CONVERT_SPACE = 10;
// QLineEdit keeps this much free on each side of its text, inside its frame.
constexpr int LINE_EDIT_TEXT_MARGIN = 2;

// Wide enough to show ENTRY_CHARS average characters of the field's own font, plus the
// frame the style draws around them.
int entry_width(const QLineEdit& entry) {
    const QFontMetrics metrics = entry.fontMetrics();
    const int text_width = metrics.averageCharWidth() * ENTRY_CHARS + 2 * LINE_EDIT_TEXT_MARGIN;
    QStyleOptionFrame option;
    option.initFrom(&entry);
    option.lineWidth = entry.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &entry);
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    return entry.style()
        ->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(text_width, metrics.height()),
                           &entry)
        .width();
}

// A screen reader reads a field or a button by its own text, and both rows have the same
// "Browse" and "Convert" and no label tied to the field: without these names the two rows
// would sound alike.
const RowVoice FOLDER_ROW_VOICE{
    {"Folder to pack", "The folder whose files go into the archive"},
    {"Browse for the folder to pack", "Opens a chooser for the folder to pack"},
    {"Pack the folder", "Asks where to save the archive, then packs the folder into it"},
};
const RowVoice BINARY_ROW_VOICE{
    {"Archive to extract", "The archive whose files are extracted"},
    {"Browse for the archive to extract", "Opens a chooser for the archive to extract"},
    {"Extract the archive", "Asks for a folder, then extracts the archive into it"},
};

}  // namespace

OstrelApp::OstrelApp(QWidget* parent) : QWidget(parent) {
    setWindowTitle("Ostrel");
    // The busy window, the choosers and the boxes are this window's children and show the
    // same icon.
    setWindowIcon(window_icon());
    resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    create_widgets();
    // loading_window starts empty: no busy window until the first job.
}

// Destroys the busy window, if any, before QWidget deletes the children it still lists.
OstrelApp::~OstrelApp() = default;

void OstrelApp::create_widgets() {
    rows = new QWidget(this);
    auto* rows_layout = new QVBoxLayout(rows);
    rows_layout->setContentsMargins(0, 0, 0, 0);
    rows_layout->setSpacing(0);
    rows_layout->addWidget(create_row("Folder to Binary", FOLDER_ROW_VOICE, folder_entry,
                                      folder_convert_, &OstrelApp::browse_folder,
                                      &OstrelApp::start_folder_conversion));
    rows_layout->addWidget(create_row("Binary to Folder", BINARY_ROW_VOICE, binary_entry,
                                      binary_convert_, &OstrelApp::browse_binary,
                                      &OstrelApp::start_binary_conversion));

    auto* window_layout = new QVBoxLayout(this);
    window_layout->setContentsMargins(0, 0, 0, 0);
    window_layout->setSpacing(0);
    window_layout->addWidget(rows);
    window_layout->addStretch(1);  // extra height stays empty below the rows
}

QFrame* OstrelApp::create_row(const QString& heading_text, const RowVoice& voice, QLineEdit*& entry,
                              QPushButton*& convert_button, void (OstrelApp::*browse)(),
                              void (OstrelApp::*convert)()) {
    auto* row = new QFrame(rows);
    auto* heading = new QLabel(heading_text, row);
    heading->setFont(QFont("Arial", HEADING_POINT_SIZE, QFont::Bold));
    entry = new PathField(row);
    entry->setFixedWidth(entry_width(*entry));
    auto* browse_button = new QPushButton("Browse", row);
    convert_button = new QPushButton("Convert", row);
    give_voice(entry, voice.field);
    give_voice(browse_button, voice.browse);
    give_voice(convert_button, voice.convert);
    connect(browse_button, &QPushButton::clicked, this, browse);
    connect(convert_button, &QPushButton::clicked, this, convert);

    // The outer spaces are explicit, so the layout adds none of its own between widgets.
    auto* line = new QHBoxLayout;
    line->setSpacing(0);
    line->addSpacing(ENTRY_SPACE);
    line->addWidget(entry, 0, Qt::AlignVCenter);
    line->addSpacing(ENTRY_SPACE);
    line->addWidget(browse_button, 0, Qt::AlignVCenter);
    line->addSpacing(CONVERT_SPACE);
    line->addWidget(convert_button, 0, Qt::AlignVCenter);
    line->addSpacing(CONVERT_SPACE);
    line->addStretch(1);  // a wider window widens only the empty end of the line

    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(ROW_PADDING_X, ROW_PADDING_Y, ROW_PADDING_X, ROW_PADDING_Y);
    layout->setSpacing(0);
    layout->addWidget(heading, 0, Qt::AlignLeft);
    layout->addLayout(line);
    return row;
}

// Choosers and message boxes take this window as their parent. Qt has no implicit parent
// for a dialog; without one the window manager may place it anywhere and let the main
// window rise above it. With it, each opens over this window, and exec() makes it modal.

void OstrelApp::browse_folder() {
    const QString folder = QFileDialog::getExistingDirectory(this);
    if (!folder.isEmpty()) folder_entry->setText(folder);
}

void OstrelApp::browse_binary() {
    const QString file =
        QFileDialog::getOpenFileName(this, QString(), QString(), "Binary Files (*.ostr)");
    if (!file.isEmpty()) binary_entry->setText(file);
}

void OstrelApp::start_folder_conversion() {
    const QString folder_path = folder_entry->text();
    if (folder_path.isEmpty()) {
        show_message(QMessageBox::Critical, "Error", "Please select a folder first");
        return;
    }
    // The static getSaveFileName has no default suffix, hence a dialog of our own. Qt's save
    // dialog asks before it returns the name of an existing file.
    QFileDialog chooser(this);
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.setDefaultSuffix("ostr");
    chooser.setNameFilter("Ostrel Files (*.ostr)");
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
    const QString output_file = chooser.selectedFiles().constFirst();

    show_loading("Converting folder to binary...");
    start_job(&OstrelApp::run_folder_conversion, folder_convert_, folder_path, output_file,
              "Conversion Error", QString::fromUtf8(ostrel::PACKING_FAILED));
}

void OstrelApp::start_binary_conversion() {
    const QString binary_file = binary_entry->text();
    if (binary_file.isEmpty()) {
        show_message(QMessageBox::Critical, "Error", "Please select a binary file first");
        return;
    }
    DestinationChooser chooser(this);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
    const QString output_folder = chooser.selectedFiles().constFirst();

    show_loading("Extracting binary to folder...");
    start_job(&OstrelApp::run_binary_conversion, binary_convert_, binary_file, output_folder,
              "Extraction Error", QString::fromUtf8(ostrel::EXTRACTION_FAILED));
}

void OstrelApp::show_loading(const QString& message) {
    if (loading_window) return;
    loading_window = std::make_unique<BusyWindow>(message, this);
    progress = loading_window->bar();
    // The busy window is not modal. Qt drops the window manager's close request to any
    // window that a modal window blocks, and this window's close button must keep working
    // during a job. Disabling the rows holds back clicks (and keys) on the fields and
    // buttons instead, and leaves the window's frame alone.
    rows->setEnabled(false);
    loading_window->show();
    progress->start_animation();
}

void OstrelApp::hide_loading() {
    if (!loading_window) return;
    progress->stop_animation();
    loading_window.reset();
    rows->setEnabled(true);
}

void OstrelApp::start_job(void (OstrelApp::*run)(const std::string&, const std::string&),
                          QPushButton* origin, const QString& source, const QString& destination,
                          const QString& error_title, const QString& error_prefix) {
    try {
        // std::thread copies its arguments into the new thread: the job owns its two paths.
        std::thread(run, this, source.toStdString(), destination.toStdString()).detach();
    } catch (const std::system_error& error) {
        // No thread could start: end the "job" as a failed one would, so the busy window
        // doesn't stay up forever.
        finish_job(origin, false, error_title, error_prefix + QString::fromUtf8(error.what()));
    }
}

void OstrelApp::run_folder_conversion(const std::string& folder_path,
                                      const std::string& output_file) {
    run_conversion([&] { ostrel::folder_to_binary(folder_path, output_file); }, folder_convert_,
                   "Folder converted to binary successfully!", "Conversion Error",
                   QString::fromUtf8(ostrel::PACKING_FAILED));
}

void OstrelApp::run_binary_conversion(const std::string& binary_file,
                                      const std::string& output_folder) {
    run_conversion([&] { ostrel::binary_to_folder(binary_file, output_folder); }, binary_convert_,
                   "Binary converted to folder successfully!", "Extraction Error",
                   QString::fromUtf8(ostrel::EXTRACTION_FAILED));
}

void OstrelApp::run_conversion(const std::function<void()>& conversion, QPushButton* origin,
                               const QString& success_text, const QString& error_title,
                               const QString& error_prefix) {
    bool succeeded = false;
    QString text;
    try {
        conversion();
        succeeded = true;
    } catch (const std::exception& error) {
        text = QString::fromUtf8(error.what());
    } catch (...) {
        text = error_prefix + "unknown error";
    }
    if (succeeded) {
        finish_job(origin, true, "Success", success_text);
    } else {
        finish_job(origin, false, error_title, text);
    }
}

// Safe from any thread: it only posts. The two callbacks run on the UI thread in the order
// posted. The result box runs a nested event loop while it waits for the user, so the
// hide_loading behind it runs at once and the busy window goes while the box stays up.
// `origin` is only carried to the UI thread, never used on the worker.
void OstrelApp::finish_job(QPushButton* origin, bool succeeded, const QString& title,
                           const QString& text) {
    QMetaObject::invokeMethod(
        this,
        [this, origin, succeeded, title, text] {
            // The box belongs over this window, which may have been minimised meanwhile: by
            // the user, or by a window manager that minimises a dialog's parent along with
            // the dialog and offers that for the busy window whatever its hints say
            // (openbox does). The box would then stand alone on an empty screen.
            setWindowState(windowState() & ~Qt::WindowMinimized);
            show_message(succeeded ? QMessageBox::Information : QMessageBox::Critical, title, text);
            // The rows are enabled again by now (hide_loading ran under the box), unless a
            // job started meanwhile; a disabled button ignores this.
            origin->setFocus(Qt::OtherFocusReason);
        },
        Qt::QueuedConnection);
    QMetaObject::invokeMethod(this, &OstrelApp::hide_loading, Qt::QueuedConnection);
}

void OstrelApp::show_message(QMessageBox::Icon icon, const QString& title, const QString& text) {
    MessageBox box(icon, title, text, this);
    box.exec();
}
