#pragma once

#include <QString>

#include <libssh2.h>

// First-time key set-up: a local ed25519 key pair for the tunnel and the SFTP workers,
// and its public key appended to the server account's ~/.ssh/authorized_keys over a
// password session. Every function blocks its caller; error may be null.

// Resolves *keyPath (empty: ~/.ssh/id_ed25519), generates the pair with ssh-keygen when
// the private key is missing, writes a missing public file from the private key (which is
// never replaced) and returns the public key line followed by one "\n".
// *keyPath and *publicKeyText change on success only.
bool ensureKeyPair(QString *keyPath, QString *publicKeyText, QString *error);

// Logs in with the password (only to a host listed in ~/.ssh/known_hosts) and appends the
// key line to ~/.ssh/authorized_keys unless that exact line is already there. Succeeds
// only when the server has confirmed that the line is in the file; a failed step's text
// ends with what the server printed.
bool installPublicKey(const QString &host, int port, const QString &user,
                      const QString &password, const QString &publicKeyText, QString *error);

// Runs one shell command over an exec channel of an authenticated, blocking session, with
// input on its standard input, then its end; *output and *errorOutput (if given) get the
// first 64 KiB of its standard output and error. Succeeds only when the command exits with
// status 0.
bool runRemoteCommand(LIBSSH2_SESSION *session, const QString &command, QString *error,
                      const QByteArray &input = QByteArray(), QByteArray *output = nullptr,
                      QByteArray *errorOutput = nullptr);

// Reads a whole local file as UTF-8; *text changes on success only.
bool readTextFile(const QString &path, QString *text, QString *error);
