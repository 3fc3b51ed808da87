// The main window: one row packs a folder into an archive, the other extracts an archive
// into a folder. Conversions run on detached worker threads behind a busy window; the
// workers talk back only by posting callbacks to this window's thread.
#pragma once

#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "ui/busy_window.h"
#include "qtkit/window_kit.h"

class QFrame;
class QPushButton;

// What assistive tools announce for the three widgets of one row.
struct RowVoice {
    Voice field;
    Voice browse;
    Voice convert;
};

class OstrelApp : public QWidget {
    Q_OBJECT

  public:
    explicit OstrelApp(QWidget* parent = nullptr);
    ~OstrelApp() override;

    void browse_folder();
    void browse_binary();
    void start_folder_conversion();
    void start_binary_conversion();

    // Both run on the UI thread only. Each is a no-op when there is nothing to do, because
    // with two jobs running the second show and the second hide arrive while nothing needs
    // to change.
    void show_loading(const QString& message);
    void hide_loading();

    // Job bodies: run on a worker thread, touch no widget, only post back.
    void run_folder_conversion(const std::string& folder_path, const std::string& output_file);
    void run_binary_conversion(const std::string& binary_file, const std::string& output_folder);

    QLineEdit* folder_entry = nullptr;
    QLineEdit* binary_entry = nullptr;
    // Owned here while shown; also a Qt child so that the window manager keeps it over
    // this window and the busy window is destroyed with it.
    std::unique_ptr<BusyWindow> loading_window;
    // The bar of the busy window most recently opened; goes null when that window does.
    QPointer<BusyBar> progress;

  private:
    void create_widgets();
    QFrame* create_row(const QString& heading, const RowVoice& voice, QLineEdit*& entry,
                       QPushButton*& convert_button, void (OstrelApp::*browse)(),
                       void (OstrelApp::*convert)());

    void start_job(void (OstrelApp::*run)(const std::string&, const std::string&),
                   QPushButton* origin, const QString& source, const QString& destination,
                   const QString& error_title, const QString& error_prefix);
    void run_conversion(const std::function<void()>& conversion, QPushButton* origin,
                        const QString& success_text, const QString& error_title,
                        const QString& error_prefix);
    void finish_job(QPushButton* origin, bool succeeded, const QString& title, const QString& text);
    void show_message(QMessageBox::Icon icon, const QString& title, const QString& text);

    // The rows, disabled while the busy window is up; see show_loading for why this
    // and not a modal window.
    QWidget* rows = nullptr;
    // Each row's "Convert", which gets the focus back when its job's result box goes: the
    // rows were disabled meanwhile, and that took the focus from it.
    QPushButton* folder_convert_ = nullptr;
    QPushButton* binary_convert_ = nullptr;
};
