// Named profiles in the settings store and their passwords in the credential store.
#include "mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <qt6keychain/keychain.h>

namespace {

// The service name every keychain job in this file is created with; vncPasswordKey and
// sshPasswordKey then tell the entries apart within it.
const char keychainService[] = "MorvixClient";
// Each profile is one child group of this group, so the group's direct child groups are the list
// of profile names.
const char profilesGroup[] = "profiles";
// Kept at the top level, outside the profiles group, so reloadProfiles can find it and preselect
// that profile; an empty value means "(No profile)".
const char lastProfileKey[] = "ui/last_profile";

// Jobs belong to the window and delete themselves once they have reported.
template<typename Job>
Job *makeJob(QObject *owner, const QString &key)
{
    // The job is parented to owner, and its finished connections use owner as context, so a job
    // still running when the window goes is deleted with it and cannot call into a destroyed
    // window.
    auto *job = new Job(QString::fromLatin1(keychainService), owner);
    job->setKey(key);
    return job;
}

// A read fills the field only while the profile it was started for is still the chosen
// one; a late answer for an earlier choice must not hand that profile's password to the
// next one.
template<typename CurrentProfile>
void startRead(QObject *owner, const QString &profile, const QString &key, QLineEdit *field,
               CurrentProfile currentProfile)
{
    auto *job = makeJob<QKeychain::ReadPasswordJob>(owner, key);
    // The profile name is copied into the lambda, while currentProfile is called only when the
    // answer arrives. For example, a user picks A and then B: if A's answer comes after B is
    // chosen, currentProfile() yields B, which differs from the captured A, and A's password is
    // dropped.
    QObject::connect(job, &QKeychain::Job::finished, owner, [job, profile, field, currentProfile] {
        // A failed read or an empty stored password leaves the field as it is. onProfileChanged
        // has already cleared it, so the field stays empty.
        if (job->error() != QKeychain::NoError || job->textData().isEmpty())
            return;
        if (currentProfile() == profile)
            field->setText(job->textData());
    });
    job->start();
}

// failureText holds "%1" for the library's error text; report shows it.
template<typename Report>
void startWrite(QObject *owner, const QString &key, const QString &password,
                const QString &failureText, Report report)
{
    auto *job = makeJob<QKeychain::WritePasswordJob>(owner, key);
    job->setTextData(password);
    // report runs only on an error. Success is silent.
    QObject::connect(job, &QKeychain::Job::finished, owner, [job, failureText, report] {
        if (job->error() != QKeychain::NoError)
            report(failureText.arg(job->errorString()));
    });
    // The job runs asynchronously. A caller's own status message can therefore show first and be
    // replaced later by the failure text.
    job->start();
}

// Nobody looks at the outcome: an entry that was never written is no failure.
void startDelete(QObject *owner, const QString &key)
{
    // Errors are ignored, including a key that was never written. Deleting a profile that was
    // saved without passwords is therefore quiet.
    auto *job = makeJob<QKeychain::DeletePasswordJob>(owner, key);
    QObject::connect(job, &QKeychain::Job::finished, owner, [] {});
    job->start();
}

// Why the settings store cannot keep name as one profile, or empty when it can: it reads
// both slashes as group separators, and the credential keys are built from the name too.
QString unstorableNameReason(const QString &name)
{
    // The empty string stands for "storable", so callers test the result with isEmpty(). For
    // example, "work/lab" would be stored as group "work" with a subgroup "lab", and
    // storedProfileNames would then list "work".
    if (name.isEmpty())
        return MainWindow::tr("Profile not saved: the name is empty.");
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return MainWindow::tr("Profile not saved: a name cannot hold \"/\" or \"\\\".");
    return QString();
}

QStringList storedProfileNames()
{
    QSettings settings = makeSettings();
    settings.beginGroup(QLatin1String(profilesGroup));
    // childGroups returns only the direct subgroups. A profile's own "ssh" subgroup is therefore
    // never listed as a profile.
    const QStringList names = settings.childGroups();
    settings.endGroup();
    return names;
}

// Decimal, 0 for anything that is not a whole 32-bit number.
int fieldAsInt(const QLineEdit *edit)
{
    return edit->text().trimmed().toInt();
}

} // namespace

QSettings makeSettings()
{
    // Each call builds a fresh QSettings object on the same store. Values written through one
    // object are seen by the next one in the same process.
    return QSettings(QStringLiteral("Morvix"), QStringLiteral("MorvixClient"));
}

QString vncPasswordKey(const QString &profile)
{
    return QStringLiteral("MorvixClient/%1").arg(profile);
}

QString sshPasswordKey(const QString &profile)
{
    // The SSH key is the VNC key with "/sshpass" appended. Because names may not hold "/", the two
    // keys of one profile can never collide with another profile's keys.
    return QStringLiteral("MorvixClient/%1/sshpass").arg(profile);
}

QString MainWindow::currentProfileName() const
{
    // This reads the item's data, not its text. "(No profile)" carries an empty string, so it
    // yields an empty name, which every caller treats as "no profile".
    return profileCombo->currentData(Qt::UserRole).toString();
}

void MainWindow::reloadProfiles()
{
    // Without the block, clear() and addItem could reach onProfileChanged while the index moves.
    // That call writes the current name to lastProfileKey, which would overwrite the value read
    // below before it is used.
    profileCombo->blockSignals(true);
    profileCombo->clear();

    // Index 0 always holds the no-profile entry, and it is the fallback selection below.
    profileCombo->addItem(tr("(No profile)"), QString());
    for (const QString &name : storedProfileNames())
        profileCombo->addItem(name, name);

    const QString last = makeSettings().value(QLatin1String(lastProfileKey), QString()).toString();
    // A last profile whose group no longer exists is not found by findData, so index 0 is chosen.
    const int found = last.isEmpty() ? -1 : profileCombo->findData(last);
    profileCombo->setCurrentIndex(found < 0 ? 0 : found);
    profileCombo->blockSignals(false);

    // The refill raised no signal, so the chosen profile is loaded here.
    onProfileChanged(profileCombo->currentIndex());
    deleteProfileBtn->setEnabled(!currentProfileName().isEmpty());
}

void MainWindow::loadProfile(const QString &name)
{
    // An empty name stands for "(No profile)" and loads nothing.
    if (name.isEmpty())
        return;

    QSettings settings = makeSettings();
    settings.beginGroup(QLatin1String(profilesGroup));
    settings.beginGroup(name);
    const QString host = settings.value(QStringLiteral("host"), QString()).toString();
    // Defaults apply key by key. A missing key gives port 5900, quality index 0, SSH off and SSH
    // port 22. A stored port of 0 is shown as 0.
    const int port = settings.value(QStringLiteral("port"), 5900).toInt();
    const int quality = settings.value(QStringLiteral("quality_index"), 0).toInt();
    const bool useSsh = settings.value(QStringLiteral("ssh/use"), false).toBool();
    const QString sshUser = settings.value(QStringLiteral("ssh/user"), QString()).toString();
    const int sshPort = settings.value(QStringLiteral("ssh/port"), 22).toInt();
    const QString sshKey = settings.value(QStringLiteral("ssh/key"), QString()).toString();
    settings.endGroup();
    settings.endGroup();

    // A profile without a host keeps whatever the field holds.
    if (!host.isEmpty())
        hostEdit->setText(host);
    portEdit->setText(QString::number(port));
    // The stored index is clamped into the combo's range. With three entries, a stored 7 becomes 2
    // and a stored -1 becomes 0.
    qualityCombo->setCurrentIndex(qMax(0, qMin(quality, qualityCombo->count() - 1)));
    sshCheck->setChecked(useSsh);
    sshUserEdit->setText(sshUser);
    sshPortEdit->setText(QString::number(sshPort));
    sshKeyEdit->setText(sshKey);
}

void MainWindow::saveProfile(const QString &name)
{
    if (name.isEmpty())
        return;

    QSettings settings = makeSettings();
    settings.beginGroup(QLatin1String(profilesGroup));
    settings.beginGroup(name);
    settings.setValue(QStringLiteral("host"), hostEdit->text().trimmed());
    // Text that fieldAsInt cannot read is stored as 0, not left out. loadProfile then shows "0"
    // rather than the 5900 default.
    settings.setValue(QStringLiteral("port"), fieldAsInt(portEdit));
    settings.setValue(QStringLiteral("quality_index"), qualityCombo->currentIndex());
    settings.setValue(QStringLiteral("ssh/use"), sshCheck->isChecked());
    settings.setValue(QStringLiteral("ssh/user"), sshUserEdit->text().trimmed());
    settings.setValue(QStringLiteral("ssh/port"), fieldAsInt(sshPortEdit));
    settings.setValue(QStringLiteral("ssh/key"), sshKeyEdit->text().trimmed());
    settings.endGroup();
    settings.endGroup();
    // Saving also makes this profile the one the next reload preselects.
    settings.setValue(QLatin1String(lastProfileKey), name);
}

void MainWindow::onProfileChanged(int)
{
    const QString name = currentProfileName();
    deleteProfileBtn->setEnabled(!name.isEmpty());
    // The choice is stored on every change, including the empty name of "(No profile)".
    makeSettings().setValue(QLatin1String(lastProfileKey), name);

    // "(No profile)" leaves the bars and the password fields as they are.
    if (name.isEmpty())
        return;

    loadProfile(name);
    setStatus(tr("Loaded profile: %1").arg(name));
    // The fields are cleared before the asynchronous reads. Without this, a profile with no stored
    // passwords would show the previous profile's passwords.
    passwordEdit->clear();
    sshPassEdit->clear();
    readVncPassword(name);
    readSshPassword(name);
}

void MainWindow::onSaveProfileClicked()
{
    const QString current = currentProfileName();
    // Offering the current profile's name turns a second save into the overwrite question below.
    const QString proposed = current.isEmpty() ? QStringLiteral("Home") : current;

    bool ok = false;
    const QString name = QInputDialog::getText(this, tr("Save Profile"), tr("Profile name:"),
                                               QLineEdit::Normal, proposed, &ok)
                             .trimmed();
    if (!ok)
        return;
    const QString unstorable = unstorableNameReason(name);
    if (!unstorable.isEmpty()) {
        setStatus(unstorable);
        return;
    }

    if (storedProfileNames().contains(name)) {
        const auto answer = QMessageBox::question(
            this, tr("Overwrite Profile"), tr("Profile \"%1\" already exists. Overwrite?").arg(name),
            QMessageBox::Yes | QMessageBox::No);
        // Choosing No, or closing the box, leaves the store unchanged.
        if (answer != QMessageBox::Yes)
            return;
    }

    saveProfile(name);

    // With the box unchecked, or a field empty, nothing is written and any stored password stays.
    // The reload below still clears both fields, so typed but unsaved passwords are lost from
    // them.
    if (savePasswordCheck->isChecked()) {
        if (!passwordEdit->text().isEmpty())
            writeVncPassword(name, passwordEdit->text());
        if (!sshPassEdit->text().isEmpty())
            writeSshPassword(name, sshPassEdit->text());
    }

    // Selects the saved profile and reads its passwords back after the writes above.
    reloadProfiles();
    // The reload has already selected this profile through lastProfileKey, which saveProfile set.
    // This call then leaves the index as it is.
    const int index = profileCombo->findData(name);
    if (index >= 0)
        profileCombo->setCurrentIndex(index);
    // A write failure that arrives later replaces this message on the status line.
    setStatus(tr("Saved profile: %1").arg(name));
}

void MainWindow::onDeleteProfileClicked()
{
    const QString name = currentProfileName();
    // Guards direct calls. The delete button is disabled whenever the name is empty.
    if (name.isEmpty())
        return;

    const auto answer = QMessageBox::question(this, tr("Delete Profile"),
                                              tr("Delete profile \"%1\"?").arg(name),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;

    {
        QSettings settings = makeSettings();
        settings.beginGroup(QLatin1String(profilesGroup));
        // Removing the group deletes all of the profile's keys, its ssh subkeys included.
        settings.remove(name);
        settings.endGroup();
    }

    // The credential entries live outside the settings store, so they are removed separately.
    deleteVncPassword(name);
    deleteSshPassword(name);

    {
        QSettings settings = makeSettings();
        // The key is cleared only when it names the deleted profile, so the reload falls back to
        // "(No profile)".
        if (settings.value(QLatin1String(lastProfileKey)).toString() == name)
            settings.setValue(QLatin1String(lastProfileKey), QString());
    }

    // Running onProfileChanged with the empty name leaves the bars and password fields holding the
    // deleted profile's values.
    reloadProfiles();
    setStatus(tr("Deleted profile: %1").arg(name));
}

void MainWindow::readVncPassword(const QString &profile)
{
    if (profile.isEmpty())
        return;
    // The VNC read and the SSH read are judged independently, and either may finish first.
    startRead(this, profile, vncPasswordKey(profile), passwordEdit,
              [this] { return currentProfileName(); });
}

void MainWindow::readSshPassword(const QString &profile)
{
    if (profile.isEmpty())
        return;
    startRead(this, profile, sshPasswordKey(profile), sshPassEdit,
              [this] { return currentProfileName(); });
}

void MainWindow::writeVncPassword(const QString &profile, const QString &password)
{
    if (profile.isEmpty())
        return;
    // The failure text goes through setStatus and replaces whatever the status line shows.
    startWrite(this, vncPasswordKey(profile), password, tr("Password save failed: %1"),
               [this](const QString &text) { setStatus(text); });
}

void MainWindow::writeSshPassword(const QString &profile, const QString &password)
{
    if (profile.isEmpty())
        return;
    startWrite(this, sshPasswordKey(profile), password, tr("SSH password save failed: %1"),
               [this](const QString &text) { setStatus(text); });
}

void MainWindow::deleteVncPassword(const QString &profile)
{
    if (profile.isEmpty())
        return;
    startDelete(this, vncPasswordKey(profile));
}

void MainWindow::deleteSshPassword(const QString &profile)
{
    if (profile.isEmpty())
        return;
    // Here it is called only after the profile's settings group has been removed.
    startDelete(this, sshPasswordKey(profile));
}
