/*
 * Converts a StreamResult to and from a QJsonObject using three tables that pair each JSON key
 * with a pointer to the member it holds. toJson and fromJson walk the same tables, so the key one
 * writes is the key the other reads, and adding a member to a table carries it both ways. The bool
 * "ok" is handled on its own, outside the tables.
 */
#include "streamresult.h"

#include <utility>

namespace {

// A JSON key and a pointer to a StreamResult member of type T; this->*member or r.*member then
// reaches that member in a given object.
template<typename T>
using Field = std::pair<const char *, T StreamResult::*>;

const Field<QString> textFields[] = {
    {"client", &StreamResult::client},
    {"mode", &StreamResult::mode},
    {"error", &StreamResult::error},
    {"viewSize", &StreamResult::viewSize},
};

const Field<double> numberFields[] = {
    {"windowSeconds", &StreamResult::windowSeconds},
    {"updatesPerSecond", &StreamResult::updatesPerSecond},
    {"framesDeliveredPerSecond", &StreamResult::framesDeliveredPerSecond},
    {"framesPaintedPerSecond", &StreamResult::framesPaintedPerSecond},
    {"frameLatencyP50Ms", &StreamResult::frameLatencyP50Ms},
    {"frameLatencyP95Ms", &StreamResult::frameLatencyP95Ms},
    {"paintLatencyP50Ms", &StreamResult::paintLatencyP50Ms},
    {"paintLatencyP95Ms", &StreamResult::paintLatencyP95Ms},
    {"cpuSeconds", &StreamResult::cpuSeconds},
    {"cpuPer100Updates", &StreamResult::cpuPer100Updates},
    {"cpuPercentOfCore", &StreamResult::cpuPercentOfCore},
    {"peakRssMiB", &StreamResult::peakRssMiB},
    {"serverUpdatesPerSecond", &StreamResult::serverUpdatesPerSecond},
    {"requestsPerUpdate", &StreamResult::requestsPerUpdate},
    {"cpuMsPerUpdate", &StreamResult::cpuMsPerUpdate},
    {"xCpuMsPerUpdate", &StreamResult::xCpuMsPerUpdate},
    {"xCpuPercentOfCore", &StreamResult::xCpuPercentOfCore},
};

const Field<int> countFields[] = {
    {"latencySamples", &StreamResult::latencySamples},
    {"paintSamples", &StreamResult::paintSamples},
    {"unreadFrames", &StreamResult::unreadFrames},
};

} // namespace

QJsonObject StreamResult::toJson() const
{
    QJsonObject json{{QStringLiteral("ok"), ok}};
    for (const auto &[name, member] : textFields)
        json.insert(QLatin1String(name), this->*member);
    for (const auto &[name, member] : numberFields)
        json.insert(QLatin1String(name), this->*member);
    for (const auto &[name, member] : countFields)
        json.insert(QLatin1String(name), this->*member);
    return json;
}

// A key that is missing or holds another type reads as the QJsonValue conversion's default (false,
// an empty string, 0.0 or 0), so an object lacking a field yields the struct's zero value for it.
StreamResult StreamResult::fromJson(const QJsonObject &json)
{
    StreamResult r;
    r.ok = json.value(QStringLiteral("ok")).toBool();
    for (const auto &[name, member] : textFields)
        r.*member = json.value(QLatin1String(name)).toString();
    for (const auto &[name, member] : numberFields)
        r.*member = json.value(QLatin1String(name)).toDouble();
    for (const auto &[name, member] : countFields)
        r.*member = json.value(QLatin1String(name)).toInt();
    return r;
}
