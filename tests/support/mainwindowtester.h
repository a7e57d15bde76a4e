/*
 * Lets tests reach a MainWindow's private widgets, state and slots directly. Each accessor reads
 * the window's member at call time, and each wrapper forwards to the window's own method of the
 * same name. The tester holds only the window pointer, so it must not outlive that window. The
 * four fixed lists hold the expected enabled states of the five action buttons, for comparison
 * with buttonStates().
 */
#pragma once

#include "mainwindow.h"

#include <QList>
#include <QPushButton>

// Test access to a MainWindow's widgets and handlers (the class befriends this one).
//
//   MainWindow window;
//   MainWindowTester ui(&window);
//   ui.hostEdit()->setText("127.0.0.1");
//   ui.connectBtn()->click();
class MainWindowTester
{
public:
    // The window is not owned; it must be non-null and stay alive while any accessor or wrapper is
    // called.
    explicit MainWindowTester(MainWindow *window) : w(window) {}

    MainWindow *window() const { return w; }

    QComboBox *profileCombo() const { return w->profileCombo; }
    QPushButton *saveProfileBtn() const { return w->saveProfileBtn; }
    QPushButton *deleteProfileBtn() const { return w->deleteProfileBtn; }
    QLineEdit *hostEdit() const { return w->hostEdit; }
    QLineEdit *portEdit() const { return w->portEdit; }
    QLineEdit *passwordEdit() const { return w->passwordEdit; }
    QPushButton *connectBtn() const { return w->connectBtn; }
    QPushButton *disconnectBtn() const { return w->disconnectBtn; }
    QLabel *statusLabel() const { return w->statusLabel; }
    QComboBox *qualityCombo() const { return w->qualityCombo; }
    QCheckBox *savePasswordCheck() const { return w->savePasswordCheck; }
    QLineEdit *sshPassEdit() const { return w->sshPassEdit; }
    VncView *view() const { return w->view; }
    VncClient *client() const { return w->client; }
    QCheckBox *sshCheck() const { return w->sshCheck; }
    QLineEdit *sshUserEdit() const { return w->sshUserEdit; }
    QLineEdit *sshPortEdit() const { return w->sshPortEdit; }
    QLineEdit *sshKeyEdit() const { return w->sshKeyEdit; }
    SshTunnel *tunnel() const { return w->tunnel; }
    QProgressBar *progressBar() const { return w->progressBar; }
    QPushButton *uploadBtn() const { return w->uploadBtn; }
    QPushButton *downloadBtn() const { return w->downloadBtn; }
    QPushButton *cancelBtn() const { return w->cancelBtn; }
    QThread *sftpThread() const { return w->sftpThread; }
    SftpTransferWorker *sftpWorker() const { return w->sftpWorker; }
    bool transferRunning() const { return w->transferRunning; }
    // The facade has said "connected" and the session has not ended since.
    bool sessionOpen() const { return w->sessionState == MainWindow::SessionState::Open; }

    // Enabled states of Connect, Disconnect, Upload, Download and Cancel, in that order,
    // and the sets the window passes through.
    static inline const QList<bool> NoSession = {true, false, false, false, false};
    // Asked for and not open yet, or the tunnel being set up: Disconnect ends either.
    static inline const QList<bool> Connecting = {false, true, false, false, false};
    // SessionOpen and Transferring differ only in the last three entries: a transfer turns Upload
    // and Download off and Cancel on, while Connect stays off and Disconnect on.
    static inline const QList<bool> SessionOpen = {false, true, true, true, false};
    static inline const QList<bool> Transferring = {false, true, false, false, true};
    // Reads the enabled flags fresh on each call, in the same order as the lists above, so one
    // QCOMPARE against a list checks all five buttons.
    QList<bool> buttonStates() const
    {
        return {w->connectBtn->isEnabled(), w->disconnectBtn->isEnabled(),
                w->uploadBtn->isEnabled(), w->downloadBtn->isEnabled(),
                w->cancelBtn->isEnabled()};
    }

    // Profiles and credentials.
    QString currentProfileName() const { return w->currentProfileName(); }
    // These wrappers call the window's private methods unchanged, so a test can load, save and
    // delete profiles and read, write or delete stored passwords without going through the UI.
    void reloadProfiles() { w->reloadProfiles(); }
    void loadProfile(const QString &name) { w->loadProfile(name); }
    void saveProfile(const QString &name) { w->saveProfile(name); }
    void onProfileChanged(int idx) { w->onProfileChanged(idx); }
    void onSaveProfileClicked() { w->onSaveProfileClicked(); }
    void onDeleteProfileClicked() { w->onDeleteProfileClicked(); }
    void readVncPassword(const QString &p) { w->readVncPassword(p); }
    void readSshPassword(const QString &p) { w->readSshPassword(p); }
    void writeVncPassword(const QString &p, const QString &pw) { w->writeVncPassword(p, pw); }
    void writeSshPassword(const QString &p, const QString &pw) { w->writeSshPassword(p, pw); }
    void deleteVncPassword(const QString &p) { w->deleteVncPassword(p); }
    void deleteSshPassword(const QString &p) { w->deleteSshPassword(p); }

    // Transfers.
    void onTransferProgress(qint64 done, qint64 total) { w->onTransferProgress(done, total); }
    // These forward to MainWindow's static path builders and need no window instance.
    static QString uploadTarget(const QString &user, const QString &fileName)
    {
        return MainWindow::uploadTarget(user, fileName);
    }
    static QString downloadFileName(const QString &remotePath)
    {
        return MainWindow::downloadFileName(remotePath);
    }

private:
    MainWindow *w;
};
