// The folder chooser for an extraction's destination.
#pragma once

#include <QFileDialog>
#include <QString>

class QPushButton;

// Qt's folder chooser takes only a folder that exists: it greys out its Choose button for
// any other name, and Return then answers "Directory not found". The extractor makes a
// missing destination itself, with its parents, so this chooser also takes the name of a
// folder that doesn't exist yet. Its own "Create New Folder" would leave an empty folder
// behind when the user then cancels.
//
// It is always Qt's own chooser, never the desktop's native one: only Qt's can be taught
// this, and a native chooser that refuses new names would bring the fault back.
class DestinationChooser : public QFileDialog {
  public:
    explicit DestinationChooser(QWidget* parent);

    void accept() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The one path typed in the name field when nothing exists under it, else empty.
    QString new_folder() const;

    QPushButton* choose_button_ = nullptr;
};
