#pragma once

#include <QMainWindow>
#include <QSettings>
#include <QString>

class QCheckBox;
class QClipboard;
class QComboBox;
class QFontMetrics;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QThread;
class SftpTransferWorker;
class SshTunnel;
class VncClient;
class VncView;

// ---- Profiles, settings store and credential store (bodies in mainwindowprofiles.cpp) ----

// The one settings store of the program: organisation "Morvix", application "MorvixClient".
QSettings makeSettings();
// Credential-store keys of a profile's two passwords.
QString vncPasswordKey(const QString &profile);
QString sshPasswordKey(const QString &profile);

// ------------------------------------------------------------------------------------------

// The program's one top-level window: connection bar, SSH bar with the transfer buttons,
// the remote view and a footer.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

private slots:
    void onConnectClicked();
    void onDisconnectClicked();

    // ---- Profiles (mainwindowprofiles.cpp) ----
    void onProfileChanged(int idx);
    void onSaveProfileClicked();
    void onDeleteProfileClicked();

private:
    friend class MainWindowTester;

    // What the SFTP workers take: the connection bar's host and the SSH bar, read at a click.
    struct SshParams
    {
        QString host;
        int port = 0;
        QString user;
        QString keyPath;
        QString password;
    };
    SshParams sshParams() const;

    // ---- Profiles (mainwindowprofiles.cpp) ----
    QString currentProfileName() const;
    void reloadProfiles();
    void loadProfile(const QString &name);
    void saveProfile(const QString &name);
    void readVncPassword(const QString &profile);
    void readSshPassword(const QString &profile);
    void writeVncPassword(const QString &profile, const QString &password);
    void writeSshPassword(const QString &profile, const QString &password);
    void deleteVncPassword(const QString &profile);
    void deleteSshPassword(const QString &profile);
    // ------------------------------------------

    // Session, tunnel and clipboard (mainwindow.cpp).
    void setStatus(const QString &text);
    bool setUpKey(const SshParams &ssh, QString *keyPath, QString *installWarning);
    bool startTunnel(const SshParams &ssh, const QString &keyPath, int vncPort, int *localPort,
                     const QString &installWarning);
    void requestSession(const QString &host, int port, const QString &password, int quality);
    void showStatusNow(const QString &text);
    void onClientConnectStarted();
    void onClientStatus(const QString &msg, const QString &reason);
    void onClientConnected();
    void onClientDisconnected();
    void onTunnelDied(const QString &reason);
    void onLocalClipboardChanged(QClipboard *clipboard);
    void onRemoteClipboardText(QClipboard *clipboard, const QString &text);

    // Transfer buttons and progress (mainwindowtransfers.cpp).
    void onUploadClicked();
    void onDownloadClicked();
    void handOverTransfer(const SshParams &params, int direction, const QString &localPath,
                          const QString &remotePath);
    void onTransferProgress(qint64 done, qint64 total);
    void onTransferStatus(const QString &msg);
    void onTransferFinished(bool ok, const QString &errorOrEmpty);
    void resetProgressBar();
    void clearFinishedTransfer();
    void endTransferThread();
    static QString uploadTarget(const QString &user, const QString &fileName);
    static QString downloadFileName(const QString &remotePath);

    void buildWidgets();
    void buildConnectionRow(QHBoxLayout *row1, const QFontMetrics &fm);
    void buildSshRow(QHBoxLayout *row2, const QFontMetrics &fm);
    void startTransferThread();
    void createClient();
    void createTunnel();
    void connectControls();

    QComboBox *profileCombo = nullptr;
    QPushButton *saveProfileBtn = nullptr;
    QPushButton *deleteProfileBtn = nullptr;
    QLineEdit *hostEdit = nullptr;
    QLineEdit *portEdit = nullptr;
    QLineEdit *passwordEdit = nullptr;
    QPushButton *connectBtn = nullptr;
    QPushButton *disconnectBtn = nullptr;
    QLabel *statusLabel = nullptr;
    QComboBox *qualityCombo = nullptr;
    QCheckBox *savePasswordCheck = nullptr;
    QLineEdit *sshPassEdit = nullptr;
    VncView *view = nullptr;
    VncClient *client = nullptr;
    QCheckBox *sshCheck = nullptr;
    QLineEdit *sshUserEdit = nullptr;
    QLineEdit *sshPortEdit = nullptr;
    QLineEdit *sshKeyEdit = nullptr;
    SshTunnel *tunnel = nullptr;
    QProgressBar *progressBar = nullptr;
    QPushButton *uploadBtn = nullptr;
    QPushButton *downloadBtn = nullptr;
    QPushButton *cancelBtn = nullptr;
    QThread *sftpThread = nullptr;
    SftpTransferWorker *sftpWorker = nullptr;
    bool transferRunning = false;

    // Where the window's session is; setSessionState() is the one place that changes it,
    // and Connect and Disconnect follow it:
    //   Idle             no session; Connect starts one.
    //   SettingUpTunnel  the key set-up and the tunnel start of a click on Connect run
    //                    (the start handles events while it waits); Disconnect ends it.
    //   EndingSetUp      Disconnect stopped the tunnel that is starting; once the start
    //                    has returned, "Disconnected.". Both buttons off meanwhile.
    //   Connecting       a session is asked for; Disconnect cancels it.
    //   Open             the facade said "connected".
    //   Ending           the window asked the session to end (Disconnect, or the window
    //                    closing) and waits for the facade's "disconnected", which says
    //                    "Disconnected."; Connect starts a new session behind that end.
    // Idle, Ending -Connect-> SettingUpTunnel -> Connecting (Idle when the set-up fails);
    // SettingUpTunnel -Disconnect-> EndingSetUp -> Idle;
    // Idle, Ending -Connect-> Connecting -connected-> Open; Connecting, Open -Disconnect->
    // Ending; Connecting, Open, Ending -disconnected-> Idle; Connecting, Open -ssh ended
    // on its own-> Idle ("Tunnel died"). In the other states the window caused the
    // tunnel's end, which is only logged.
    enum class SessionState { Idle, SettingUpTunnel, EndingSetUp, Connecting, Open, Ending };
    void setSessionState(SessionState next);
    bool reportsAreCurrent() const;
    SessionState sessionState = SessionState::Idle;
    // Connect requests that the VNC thread has not begun yet: until it has begun the
    // latest one, what the facade reports is of a session that went before it.
    int connectsNotBegun = 0;
};
