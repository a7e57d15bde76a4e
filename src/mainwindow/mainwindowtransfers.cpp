#include "mainwindow.h"

#include "remotebrowserdialog.h"
#include "sftptransferworker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QThread>

#include <limits>

namespace {

// Room the style leaves between the bar's edge and its text.
constexpr int progressTextMargin = 4;
// How long a closing window lets a transfer end as it should.
constexpr int transferCloseWaitMs = 3000;

QString downloadsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

} // namespace

// Fixed by the user name alone; nothing on the server is consulted.
QString MainWindow::uploadTarget(const QString &user, const QString &fileName)
{
    if (user.isEmpty())
        return QStringLiteral("/tmp/") + fileName;
    return QStringLiteral("/home/") + user + QStringLiteral("/Downloads/") + fileName;
}

// Local name for a remote file. The name comes from the server's listing, so it is cut
// at either separator and never allowed to climb out of the Downloads folder.
QString MainWindow::downloadFileName(const QString &remotePath)
{
    const qsizetype cut = qMax(remotePath.lastIndexOf(QLatin1Char('/')),
                               remotePath.lastIndexOf(QLatin1Char('\\')));
    const QString name = remotePath.mid(cut + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("download.bin");
    return name;
}

void MainWindow::onUploadClicked()
{
    // A new session may have enabled the button while a job still runs.
    if (transferRunning)
        return;

    const QString localPath =
        QFileDialog::getOpenFileName(this, tr("Select file to upload"), downloadsFolder());
    if (localPath.isEmpty())
        return;

    const SshParams params = sshParams();
    const QString remotePath = uploadTarget(params.user, QFileInfo(localPath).fileName());
    handOverTransfer(params, SftpTransferWorker::Upload, localPath, remotePath);
}

void MainWindow::onDownloadClicked()
{
    if (transferRunning)
        return;

    const SshParams params = sshParams();
    if (params.host.isEmpty() || params.user.isEmpty()) {
        setStatus(tr("SFTP: set Host + SSH User first."));
        return;
    }

    RemoteBrowserDialog browser(this);
    browser.setConnection(params.host, params.port, params.user, params.keyPath, params.password);
    browser.setStartDir(QStringLiteral("/home/") + params.user);
    if (browser.exec() != QDialog::Accepted)
        return;

    const QString remotePath = browser.selectedPath().trimmed();
    if (remotePath.isEmpty())
        return;

    const QString localPath = QDir(downloadsFolder()).filePath(downloadFileName(remotePath));
    if (QFileInfo::exists(localPath)) {
        const auto answer = QMessageBox::question(
            this, tr("Overwrite?"),
            tr("This file already exists:\n\n%1\n\nOverwrite it?").arg(localPath),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    handOverTransfer(params, SftpTransferWorker::Download, localPath, remotePath);
}

void MainWindow::handOverTransfer(const SshParams &params, int direction,
                                  const QString &localPath, const QString &remotePath)
{
    uploadBtn->setEnabled(false);
    downloadBtn->setEnabled(false);
    cancelBtn->setEnabled(true);
    resetProgressBar();
    transferRunning = true;

    // The worker is idle here (transferRunning was false), so plain calls are safe.
    sftpWorker->setConnection(params.host, params.port, params.user, params.keyPath,
                              params.password);
    sftpWorker->setJob(direction, localPath, remotePath);
    QMetaObject::invokeMethod(sftpWorker, "start", Qt::QueuedConnection);
}

void MainWindow::onTransferProgress(qint64 done, qint64 total)
{
    if (total <= 0) {
        // Unknown size: busy indicator.
        progressBar->setMaximum(0);
        return;
    }
    if (progressBar->maximum() == 0)
        progressBar->setMaximum(100);

    // A file that grows while it is read: the whole is what came.
    total = qMax(total, done);
    const qint64 largestTimes100 = std::numeric_limits<qint64>::max() / 100;
    const int percent = int(total > largestTimes100 ? done / (total / 100) : done * 100 / total);
    progressBar->setValue(percent);
    // The sizes only where the bar has room for them on its one line.
    const QString withSizes = tr("%1% (%2 of %3)")
                                  .arg(QString::number(percent),
                                       RemoteBrowserDialog::humanSize(quint64(qMax<qint64>(done, 0))),
                                       RemoteBrowserDialog::humanSize(quint64(total)));
    const int room = progressBar->contentsRect().width() - 2 * progressTextMargin;
    const bool fits = progressBar->fontMetrics().horizontalAdvance(withSizes) <= room;
    progressBar->setFormat(fits ? withSizes : tr("%1%").arg(QString::number(percent)));
}

void MainWindow::onTransferStatus(const QString &msg)
{
    setStatus(QStringLiteral("SFTP: ") + msg);
}

void MainWindow::onTransferFinished(bool ok, const QString &errorOrEmpty)
{
    cancelBtn->setEnabled(false);
    uploadBtn->setEnabled(true);
    downloadBtn->setEnabled(true);
    transferRunning = false;

    // Worker texts may carry their own "SFTP: "; both prefixes then stand.
    setStatus(ok ? tr("SFTP: done.") : tr("SFTP error: ") + errorOrEmpty);
    // An empty bar: the sizes of the last report no longer hold, the text follows the bar.
    if (ok) {
        progressBar->setMaximum(100);
        progressBar->setValue(100);
    } else {
        resetProgressBar();
    }
}

void MainWindow::resetProgressBar()
{
    progressBar->setMaximum(100);
    progressBar->setValue(0);
    progressBar->setFormat(QStringLiteral("%p%"));
}

// The full bar of a done transfer says nothing of the session that begins now; a transfer
// that outlives its session keeps its bar.
void MainWindow::clearFinishedTransfer()
{
    if (!transferRunning)
        resetProgressBar();
}

// Closing the window cancels a running transfer, also one whose start is still queued (a
// cancel would be cleared by it); the thread's loop ends once its slot returns. A job that
// waits on a silent server, or on a slow line's writes, would hold the window's session
// and tunnel for as long: after a moment its line is cut. What the job says on its way out
// (what an upload written in place now holds) finds no event loop left to reach the
// window by: it is taken here, while every widget still exists, onto the status line and
// into the log.
void MainWindow::endTransferThread()
{
    sftpThread->requestInterruption();
    sftpThread->quit();
    if (!sftpThread->wait(QDeadlineTimer(transferCloseWaitMs))) {
        sftpWorker->cutLineForGood();
        sftpThread->wait();
    }
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    delete sftpWorker;
    sftpWorker = nullptr;
}
