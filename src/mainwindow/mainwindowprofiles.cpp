// Temporary stand-ins so the window links; the profile and credential handling replaces
// this file.
#include "mainwindow.h"

#include <QComboBox>
#include <QPushButton>

QSettings makeSettings()
{
    return QSettings(QStringLiteral("Morvix"), QStringLiteral("MorvixClient"));
}

QString vncPasswordKey(const QString &profile)
{
    return QStringLiteral("MorvixClient/%1").arg(profile);
}

QString sshPasswordKey(const QString &profile)
{
    return QStringLiteral("MorvixClient/%1/sshpass").arg(profile);
}

QString MainWindow::currentProfileName() const
{
    return profileCombo->currentData(Qt::UserRole).toString();
}

void MainWindow::reloadProfiles()
{
    profileCombo->blockSignals(true);
    profileCombo->clear();
    profileCombo->addItem(tr("(No profile)"), QString());
    profileCombo->blockSignals(false);
    deleteProfileBtn->setEnabled(false);
}

void MainWindow::loadProfile(const QString &) {}
void MainWindow::saveProfile(const QString &) {}
void MainWindow::onProfileChanged(int) {}
void MainWindow::onSaveProfileClicked() {}
void MainWindow::onDeleteProfileClicked() {}
void MainWindow::readVncPassword(const QString &) {}
void MainWindow::readSshPassword(const QString &) {}
void MainWindow::writeVncPassword(const QString &, const QString &) {}
void MainWindow::writeSshPassword(const QString &, const QString &) {}
void MainWindow::deleteVncPassword(const QString &) {}
void MainWindow::deleteSshPassword(const QString &) {}
