#pragma once

#include <QJsonObject>
#include <QString>

// What one client run of the stream benchmark measured, passed from the client process
// to the runner as one JSON line.
struct StreamResult
{
    QString client; // "bare", "tigervnc" or "facade"
    QString mode;   // "full", "square" or "idle"
    bool ok = false;
    QString error;
    double windowSeconds = 0;
    double updatesPerSecond = 0;          // server changes consumed (frame numbers advanced)
    double framesDeliveredPerSecond = 0;  // frames handled (bare) or frameReady (facade)
    double framesPaintedPerSecond = 0;    // paints that showed a new frame (facade)
    double frameLatencyP50Ms = 0;         // change to handled update / to frameReady
    double frameLatencyP95Ms = 0;
    double paintLatencyP50Ms = 0;         // change to the end of the paint that shows it
    double paintLatencyP95Ms = 0;
    int latencySamples = 0;
    int paintSamples = 0;
    int unreadFrames = 0;                 // frames whose marker could not be read
    double cpuSeconds = 0;                // in the window, all threads
    double cpuPer100Updates = 0;
    double cpuPercentOfCore = 0;
    double peakRssMiB = 0;
    // Measured from outside, the same way for every client, in the runner's window:
    double serverUpdatesPerSecond = 0;    // updates the server sent to the client
    double requestsPerUpdate = 0;         // update requests the server received per update
    double cpuMsPerUpdate = 0;            // the client process's CPU
    double xCpuMsPerUpdate = 0;           // the X server's CPU
    double xCpuPercentOfCore = 0;
    QString viewSize;

    QJsonObject toJson() const;
    static StreamResult fromJson(const QJsonObject &json);
};
