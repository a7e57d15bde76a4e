/*
 * Keeps only the latest text; told asks offer for one signal until take clears it.
 */
#include "texthandover.h"

#include <QMutexLocker>

#include <utility>

bool TextHandOver::offer(QString text)
{
    QMutexLocker lock(&mutex);
    this->text = std::move(text);
    const bool tell = !told;
    told = true;
    return tell;
}

QString TextHandOver::take()
{
    QMutexLocker lock(&mutex);
    told = false;
    return std::exchange(text, QString());
}
