#include "mainwindow.h"

#include "keysetup.h"
#include "logfile.h"
#include "sftptransferworker.h"
#include "sshtunnel.h"
#include "vncclient.h"
#include "vncview.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QThread>
#include <QVBoxLayout>

namespace {

// Every check box under the central widget draws its own small box and red tick, which
// reads better on the dark palette than the style's default indicator.
const char checkBoxStyle[] =
    "QCheckBox::indicator {"
    " width: 14px;"
    " height: 14px;"
    " border: 1px solid palette(mid);"
    " border-radius: 3px;"
    " background: transparent;"
    " }"
    "QCheckBox::indicator:checked {"
    " border: 1px solid palette(mid);"
    " background: transparent;"
    " image: url(:/icons/checkmark.png);"
    " }";

const char footerHtml[] =
    "<a href=\"https://morvix.dev/docs\">Morvix Client documentation</a>";

// The tunnel's far end and the session's local end: the VNC server as the SSH host sees it.
const char loopbackHost[] = "127.0.0.1";

// Clipboard texts longer than this (in UTF-8) stay local.
constexpr qsizetype maxClipboardBytes = 262144;

void addCaption(QHBoxLayout *row, const QString &text)
{
    auto *caption = new QLabel(text);
    caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(caption);
}

QLineEdit *makeLineEdit(const QString &text, const QString &placeholder = QString())
{
    auto *edit = new QLineEdit;
    edit->setText(text);
    edit->setPlaceholderText(placeholder);
    return edit;
}

QLabel *makeFooter()
{
    auto *footer = new QLabel(QString::fromLatin1(footerHtml));
    footer->setTextFormat(Qt::RichText);
    footer->setTextInteractionFlags(Qt::TextBrowserInteraction);
    footer->setOpenExternalLinks(true);
    footer->setAlignment(Qt::AlignHCenter);
    footer->setStyleSheet(QStringLiteral("QLabel { padding: 6px; }"));
    return footer;
}

QCheckBox *makeCheckBox(const QString &text)
{
    auto *check = new QCheckBox(text);
    // Box to the right of its text.
    check->setLayoutDirection(Qt::RightToLeft);
    return check;
}

// Status texts may carry a server's file names; a tooltip that looks like markup would be
// rendered as such.
QString plainToolTip(const QString &text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<p>%1</p>").arg(text.toHtmlEscaped());
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    buildWidgets();
    startTransferThread();
    createClient();
    createTunnel();
    connectControls();

    reloadProfiles();
    const QVariant savePassword = makeSettings().value(QStringLiteral("ui/save_password"), false);
    savePasswordCheck->setChecked(savePassword.toBool());
}

MainWindow::~MainWindow()
{
    endTransferThread();
    // The program ends the session: its tunnel's end is logged as one the window caused.
    // Stopped while every widget and the facade still exist, so the report lands on a
    // complete window.
    setSessionState(SessionState::Ending);
    tunnel->stop();
}

void MainWindow::buildWidgets()
{
    auto *central = new QWidget(this);
    auto *outer = new QVBoxLayout(central);
    outer->setContentsMargins(8, 8, 8, 8);
    outer->setSpacing(6);
    central->setStyleSheet(QString::fromLatin1(checkBoxStyle));

    auto *bar = new QVBoxLayout;
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(6);
    // The rows take the bar's spacing between neighbouring widgets.
    auto *row1 = new QHBoxLayout;
    row1->setContentsMargins(0, 0, 0, 0);
    auto *row2 = new QHBoxLayout;
    row2->setContentsMargins(0, 0, 0, 0);

    // Widths are fixed once from the font of this moment.
    const QFontMetrics fm(QApplication::font());
    buildConnectionRow(row1, fm);
    buildSshRow(row2, fm);

    bar->addLayout(row1);
    bar->addLayout(row2);
    view = new VncView(nullptr);
    outer->addLayout(bar, 0);
    outer->addWidget(view, 1);
    outer->addWidget(makeFooter(), 0);

    setCentralWidget(central);
    resize(1000, 800);
}

void MainWindow::buildConnectionRow(QHBoxLayout *row1, const QFontMetrics &fm)
{
    profileCombo = new QComboBox;
    profileCombo->setFixedWidth(150);
    saveProfileBtn = new QPushButton(tr("Save..."));
    deleteProfileBtn = new QPushButton(tr("Delete"));
    hostEdit = makeLineEdit(QStringLiteral("127.0.0.1"));
    portEdit = makeLineEdit(QStringLiteral("5900"));
    hostEdit->setFixedWidth(fm.horizontalAdvance(QStringLiteral("255.255.255.255")) + 20);
    portEdit->setFixedWidth(fm.horizontalAdvance(QStringLiteral("65535")) + 18);
    passwordEdit = makeLineEdit(QString());
    passwordEdit->setEchoMode(QLineEdit::Password);
    passwordEdit->setFixedWidth(150);
    savePasswordCheck = makeCheckBox(tr("Save password?"));
    connectBtn = new QPushButton(tr("Connect"));
    disconnectBtn = new QPushButton(tr("Disconnect"));
    disconnectBtn->setEnabled(false);
    qualityCombo = new QComboBox;
    qualityCombo->addItem(tr("Sharp (Text)"));
    qualityCombo->addItem(tr("Balanced"));
    qualityCombo->addItem(tr("Smooth Motion"));

    row1->addSpacing(20);
    addCaption(row1, tr("Profile:"));
    row1->addWidget(profileCombo);
    row1->addWidget(saveProfileBtn);
    row1->addWidget(deleteProfileBtn);
    row1->addSpacing(8);
    addCaption(row1, tr("Quality:"));
    row1->addSpacing(4);
    row1->addWidget(qualityCombo);
    row1->addSpacing(8);
    addCaption(row1, tr("Host:"));
    row1->addWidget(hostEdit);
    row1->addSpacing(4);
    addCaption(row1, tr("Port:"));
    row1->addWidget(portEdit);
    row1->addSpacing(8);
    addCaption(row1, tr("Password:"));
    row1->addSpacing(4);
    row1->addWidget(passwordEdit);
    row1->addSpacing(4);
    row1->addWidget(savePasswordCheck);
    row1->addStretch(1);
    row1->addWidget(connectBtn);
    row1->addWidget(disconnectBtn);
    row1->addSpacing(25);
}

void MainWindow::buildSshRow(QHBoxLayout *row2, const QFontMetrics &fm)
{
    statusLabel = new QLabel(tr("Idle"));
    statusLabel->setTextFormat(Qt::PlainText); // shows file names and the servers' texts
    statusLabel->setToolTip(statusLabel->text());
    sshCheck = makeCheckBox(tr("SSH tunnel?"));
    sshUserEdit = makeLineEdit(QString(), tr("SSH user"));
    sshUserEdit->setFixedWidth(100);
    sshPortEdit = makeLineEdit(QStringLiteral("22"));
    sshPortEdit->setFixedWidth(fm.horizontalAdvance(QStringLiteral("65535")) + 8);
    sshPassEdit = makeLineEdit(QString(), tr("SSH password (first-time setup only)"));
    sshPassEdit->setEchoMode(QLineEdit::Password);
    sshPassEdit->setFixedWidth(150);
    sshKeyEdit = makeLineEdit(QString(), QStringLiteral("~/.ssh/id_ed25519"));
    sshKeyEdit->setFixedWidth(200);
    progressBar = new QProgressBar;
    progressBar->setMinimum(0);
    progressBar->setMaximum(100);
    progressBar->setValue(0);
    progressBar->setTextVisible(true);
    progressBar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    uploadBtn = new QPushButton(tr("Upload"));
    downloadBtn = new QPushButton(tr("Download"));
    cancelBtn = new QPushButton(tr("Cancel"));
    cancelBtn->setEnabled(false);
    uploadBtn->setEnabled(false);
    downloadBtn->setEnabled(false);

    row2->addSpacing(20);
    row2->addWidget(sshCheck);
    const QList<QPair<QString, QWidget *>> sshFields = {{tr("User:"), sshUserEdit},
                                                       {tr("Port:"), sshPortEdit},
                                                       {tr("SSH pass:"), sshPassEdit},
                                                       {tr("Key:"), sshKeyEdit}};
    for (const auto &field : sshFields) {
        row2->addSpacing(4);
        addCaption(row2, field.first);
        row2->addSpacing(4);
        row2->addWidget(field.second);
    }
    row2->addSpacing(8);
    statusLabel->setFixedWidth(200);
    row2->addWidget(statusLabel);
    row2->addSpacing(6);
    row2->addWidget(progressBar, 1);
    row2->addSpacing(4);
    row2->addWidget(uploadBtn);
    row2->addWidget(downloadBtn);
    row2->addWidget(cancelBtn);
    row2->addSpacing(25);
}

void MainWindow::startTransferThread()
{
    sftpThread = new QThread(this);
    sftpWorker = new SftpTransferWorker(nullptr);
    sftpWorker->moveToThread(sftpThread);
    sftpThread->start(QThread::InheritPriority);

    connect(sftpWorker, &SftpTransferWorker::status, this,
            [this](const QString &msg) { onTransferStatus(msg); });
    connect(sftpWorker, &SftpTransferWorker::progress, this,
            [this](qint64 done, qint64 total) { onTransferProgress(done, total); });
    connect(sftpWorker, &SftpTransferWorker::finished, this,
            [this](bool ok, const QString &errorOrEmpty) { onTransferFinished(ok, errorOrEmpty); });
    // Only sets the worker's atomic flag, so it may run on this thread mid-transfer.
    connect(cancelBtn, &QPushButton::clicked, sftpWorker, &SftpTransferWorker::cancel,
            Qt::DirectConnection);
    connect(uploadBtn, &QPushButton::clicked, this, [this] { onUploadClicked(); });
    connect(downloadBtn, &QPushButton::clicked, this, [this] { onDownloadClicked(); });
}

void MainWindow::createClient()
{
    client = new VncClient(this);

    QClipboard *clipboard = QGuiApplication::clipboard();
    connect(clipboard, &QClipboard::dataChanged, this,
            [this, clipboard] { onLocalClipboardChanged(clipboard); });
    connect(client, &VncClient::clipboardTextReceived, this,
            [this, clipboard](const QString &text) { onRemoteClipboardText(clipboard, text); });

    view->setClient(client);
}

void MainWindow::createTunnel()
{
    tunnel = new SshTunnel(this);
    connect(tunnel, &SshTunnel::tunnelDied, this,
            [this](const QString &reason) { onTunnelDied(reason); });
}

void MainWindow::connectControls()
{
    connect(connectBtn, &QPushButton::clicked, this, &MainWindow::onConnectClicked);
    connect(disconnectBtn, &QPushButton::clicked, this, &MainWindow::onDisconnectClicked);
    connect(client, &VncClient::frameReady, view, &VncView::setFrame);
    connect(client, &VncClient::connectStarted, this, &MainWindow::onClientConnectStarted);
    connect(client, &VncClient::status, this, &MainWindow::onClientStatus);
    connect(client, &VncClient::connected, this, [this] { onClientConnected(); });
    connect(client, &VncClient::disconnected, this, [this] { onClientDisconnected(); });
    connect(profileCombo, &QComboBox::currentIndexChanged, this, &MainWindow::onProfileChanged);
    connect(saveProfileBtn, &QPushButton::clicked, this, &MainWindow::onSaveProfileClicked);
    connect(deleteProfileBtn, &QPushButton::clicked, this, &MainWindow::onDeleteProfileClicked);
}

MainWindow::SshParams MainWindow::sshParams() const
{
    SshParams params;
    params.host = hostEdit->text().trimmed();
    // Not a number reads as 0; the receivers take a port below 1 as 22.
    params.port = sshPortEdit->text().trimmed().toInt();
    params.user = sshUserEdit->text().trimmed();
    params.keyPath = sshKeyEdit->text().trimmed();
    params.password = sshPassEdit->text();
    return params;
}

void MainWindow::onConnectClicked()
{
    // Connect is off while a session is being set up, asked for or open; a click that
    // the window system delivered before the button went off asks for nothing more.
    if (sessionState != SessionState::Idle && sessionState != SessionState::Ending)
        return;

    const QString host = hostEdit->text().trimmed();
    const int port = portEdit->text().trimmed().toInt();
    const QString password = passwordEdit->text();
    const int quality = qualityCombo->currentIndex();

    // An earlier session's tunnel ends quietly: this road's texts say what follows.
    tunnel->stop();

    if (!sshCheck->isChecked()) {
        requestSession(host, port, password, quality);
        return;
    }

    // The connection bar's host is also the SSH server.
    const SshParams ssh = sshParams();
    QString keyPath = ssh.keyPath;
    QString installWarning;
    int localPort = 0;
    setSessionState(SessionState::SettingUpTunnel);
    const bool up = setUpKey(ssh, &keyPath, &installWarning)
        && startTunnel(ssh, keyPath, port, &localPort, installWarning);
    if (sessionState == SessionState::EndingSetUp) {
        tunnel->stop();
        setStatus(tr("Disconnected."));
        setSessionState(SessionState::Idle);
    } else if (up) {
        requestSession(QString::fromLatin1(loopbackHost), localPort, password, quality);
    } else {
        setSessionState(SessionState::Idle);
    }
}

void MainWindow::requestSession(const QString &host, int port, const QString &password, int quality)
{
    ++connectsNotBegun;
    // A pending connect can be ended: the facade cuts its wait on the server short.
    setSessionState(SessionState::Connecting);
    client->connectToHost(host, port, password, quality);
}

// Connect and Disconnect say what a click does in each state; the transfer buttons follow
// the facade's connected and disconnected.
void MainWindow::setSessionState(SessionState next)
{
    sessionState = next;
    connectBtn->setEnabled(next == SessionState::Idle || next == SessionState::Ending);
    disconnectBtn->setEnabled(next == SessionState::SettingUpTunnel || next == SessionState::Connecting
                              || next == SessionState::Open);
}

// The facade's reports concern the session that the window asked for last and has not
// ended itself.
bool MainWindow::reportsAreCurrent() const
{
    return connectsNotBegun == 0
        && (sessionState == SessionState::Connecting || sessionState == SessionState::Open);
}

// setText() alone paints at the next turn of the event loop, which a blocking step that
// follows would hold back until its end.
void MainWindow::showStatusNow(const QString &text)
{
    setStatus(text);
    statusLabel->repaint();
}

bool MainWindow::setUpKey(const SshParams &ssh, QString *keyPath, QString *installWarning)
{
    QString publicKey;
    QString error;
    if (!ensureKeyPair(keyPath, &publicKey, &error)) {
        setStatus(tr("Key setup failed: ") + error);
        return false;
    }
    sshKeyEdit->setText(*keyPath);

    // A typed password means first-time set-up; a failed install still lets the key try.
    if (!ssh.password.isEmpty()) {
        showStatusNow(tr("Installing SSH key on server..."));
        QString installError;
        if (!installPublicKey(ssh.host, ssh.port, ssh.user, ssh.password, publicKey, &installError)) {
            *installWarning = tr("Key install warning: ") + installError;
            showStatusNow(*installWarning);
        }
    }
    return true;
}

// A failed key install is the likely cause of a tunnel that then fails (a wrong password,
// an unknown host key): its text stays first on the line.
bool MainWindow::startTunnel(const SshParams &ssh, const QString &keyPath, int vncPort,
                             int *localPort, const QString &installWarning)
{
    if (installWarning.isEmpty())
        showStatusNow(tr("Starting SSH tunnel..."));
    QString error;
    if (!tunnel->start(ssh.host, ssh.port, ssh.user, keyPath, QString::fromLatin1(loopbackHost),
                       vncPort, localPort, &error)) {
        // Ended by Disconnect: no failure of the start's own.
        if (sessionState == SessionState::EndingSetUp)
            return false;
        const QString failure = tr("SSH tunnel failed: ") + error;
        setStatus(installWarning.isEmpty() ? failure : installWarning + QLatin1Char(' ') + failure);
        return false;
    }
    setStatus(tr("Tunnel up: 127.0.0.1:%1 \u2192 %2:%3")
                  .arg(QString::number(*localPort), ssh.host, QString::number(vncPort)));
    return true;
}

void MainWindow::onDisconnectClicked()
{
    if (sessionState == SessionState::SettingUpTunnel) {
        // Inside the tunnel start's wait: its ssh ends now, and the start returns.
        setSessionState(SessionState::EndingSetUp);
        tunnel->stop();
        return;
    }
    if (sessionState != SessionState::Connecting && sessionState != SessionState::Open)
        return;
    // The end is said when the facade reports it, for a tunnelled session as for a direct
    // one; what the session still reports meanwhile (its connection cut under it) is not.
    setSessionState(SessionState::Ending);
    client->disconnectFromHost();
    tunnel->stop();
}

// The line is only 200 px wide: the whole text is its tooltip, and the log keeps every one,
// so the reason of a failure can always be read.
void MainWindow::setStatus(const QString &text)
{
    statusLabel->setText(text);
    statusLabel->setToolTip(plainToolTip(text));
    logLine(QStringLiteral("STATUS: ") + text);
}

void MainWindow::onClientConnectStarted()
{
    clearFinishedTransfer();
    if (connectsNotBegun > 0)
        --connectsNotBegun;
}

void MainWindow::onClientStatus(const QString &msg, const QString &reason)
{
    if (!reportsAreCurrent()) {
        logLine(QStringLiteral("Of an ended session, not shown: ") + msg);
        return;
    }
    setStatus(msg);
    // The line keeps the session's own text; the tooltip adds why, where it is known.
    if (!reason.isEmpty())
        statusLabel->setToolTip(plainToolTip(msg + QLatin1Char('\n') + reason));
}

void MainWindow::onClientConnected()
{
    // Opened under a click on Disconnect, or of an earlier request: its end is already
    // on its way.
    if (!reportsAreCurrent())
        return;
    setSessionState(SessionState::Open);
    view->setFocus(Qt::OtherFocusReason);
    view->grabKeyboard();
    uploadBtn->setEnabled(true);
    downloadBtn->setEnabled(true);
}

void MainWindow::onClientDisconnected()
{
    // A report of a session that went before the latest request, or that ended already,
    // concerns neither the buttons nor the tunnel of the session being set up or started
    // since.
    const bool endedByWindow = sessionState == SessionState::Ending;
    if (connectsNotBegun == 0 && (reportsAreCurrent() || endedByWindow)) {
        // The session's own texts told why it ended, unless the window ended it.
        if (endedByWindow)
            setStatus(tr("Disconnected."));
        setSessionState(SessionState::Idle);
        tunnel->stop();
    }
    view->releaseKeyboard();
    uploadBtn->setEnabled(false);
    downloadBtn->setEnabled(false);
    cancelBtn->setEnabled(false);
}

void MainWindow::onTunnelDied(const QString &reason)
{
    if (sessionState != SessionState::Connecting && sessionState != SessionState::Open) {
        // The window ended it, or its start failed: the session's end, or the start's
        // failure, says why.
        logLine(QStringLiteral("SSH tunnel ended: ") + reason);
        return;
    }
    setStatus(tr("Tunnel died: ") + reason);
    setSessionState(SessionState::Idle);
    client->disconnectFromHost();
}

void MainWindow::onLocalClipboardChanged(QClipboard *clipboard)
{
    if (sessionState != SessionState::Open)
        return;
    const QString text = clipboard->text(QClipboard::Clipboard);
    if (text.isEmpty())
        return;
    if (text.toUtf8().size() <= maxClipboardBytes)
        client->sendClipboardText(text);
}

void MainWindow::onRemoteClipboardText(QClipboard *clipboard, const QString &text)
{
    if (text.isEmpty())
        return;
    // Silence our own change so the server's text is not sent straight back.
    const bool wasBlocked = clipboard->blockSignals(true);
    clipboard->setText(text, QClipboard::Clipboard);
    clipboard->blockSignals(wasBlocked);
}
