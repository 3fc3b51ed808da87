#include "ui/destination_chooser.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

DestinationChooser::DestinationChooser(QWidget* parent) : QFileDialog(parent) {
    // The same choices as QFileDialog::getExistingDirectory, which this chooser replaces.
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly);
    setOption(QFileDialog::DontUseNativeDialog);
    if (auto* buttons = findChild<QDialogButtonBox*>()) {
        // In a chooser that opens, the accepting button is the Open one, labelled "Choose".
        choose_button_ = buttons->button(QDialogButtonBox::Open);
        if (choose_button_) choose_button_->installEventFilter(this);
    }
}

QString DestinationChooser::new_folder() const {
    const auto* name = findChild<QLineEdit*>("fileNameEdit");
    if (!name || name->text().isEmpty()) return {};
    const QStringList files = selectedFiles();
    if (files.size() != 1) return {};
    // A dangling symbolic link is not free to be made into a folder, though exists() says
    // nothing is there.
    const QFileInfo info(files.front());
    if (info.exists() || info.isSymLink()) return {};
    return files.front();
}

void DestinationChooser::accept() {
    if (new_folder().isEmpty()) {
        QFileDialog::accept();
        return;
    }
    // selectedFiles() keeps answering with the typed name after the chooser closes.
    QDialog::accept();
}

// QFileDialog checks its Choose button again on each keystroke, selection and folder load,
// and disables it for a name that doesn't exist; it is enabled again at once for a new
// folder's name.
bool DestinationChooser::eventFilter(QObject* watched, QEvent* event) {
    if (watched == choose_button_ && event->type() == QEvent::EnabledChange &&
        !choose_button_->isEnabled() && !new_folder().isEmpty()) {
        choose_button_->setEnabled(true);
    }
    return QFileDialog::eventFilter(watched, event);
}
