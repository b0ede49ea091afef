// SPDX-License-Identifier: MIT
#pragma once

// vt480/meter: one meter on a link, as every command uses it: open the port and say why it
// failed, read a record, read and change the display set-up, scan for meters; and the stop
// flag that ends each of them between two exchanges.
#include "frametrace.h"
#include "linefacts.h"
#include "rtuconnection.h"
#include "registermap.h"

#include <QString>
#include <QVector>

#include <functional>

class RegisterReply;

// What every command does with the line: open it, make one request, and say in words what
// failed.
namespace vt480 {

// Why something failed, in words that name what failed, and for a port as a value too. Empty:
// it did not fail.
struct Failure
{
    enum class Kind {
        None,
        Port,    // the port did not open, or failed during a request (dongle pulled out)
        Meter,   // no answer, an exception, or an invalid reply
        Refused, // the meter answered a write with an exception: it did not take the change
        Stopped, // a stop was requested between two exchanges
    };
    // Why a port failed.
    enum class PortCause {
        None,
        NoPort,           // no port given
        Missing,          // no such device (a dongle not plugged in)
        PermissionDenied, // the user may not open it
        Busy,             // another program holds it
        NotSerial,        // the device is no serial port
        CannotConnect,    // a network port whose server cannot be reached
        Failed,           // it failed during a request (pulled out, connection reset)
        Other,
    };
    Kind kind = Kind::None;
    QString what;
    PortCause cause = PortCause::None;
    int osError = 0; // the system's error number behind a port failure; 0: none known
    int exceptionCode = 0; // the Modbus exception behind a refusal; 0: none

    static Failure port(QString what, PortCause cause = PortCause::Other, int osError = 0)
    {
        return {Kind::Port, std::move(what), cause, osError};
    }
    static Failure meter(QString what) { return {Kind::Meter, std::move(what)}; }
    static Failure refused(QString what, int exceptionCode)
    {
        return {Kind::Refused, std::move(what), PortCause::None, 0, exceptionCode};
    }
    explicit operator bool() const { return kind != Kind::None; }
};

using StopCheck = std::function<bool()>;

// The line a command talks on and the meters on it, as the common options give it.
struct LineSettings
{
    QString port;
    int baud = linefacts::defaultBaud;
    QVector<int> ids{1}; // in the order they are read
    LineTiming timing;   // --timeout, --gap
};

// One request and how it ended, for whoever counts exchanges (the exporter's metrics).
// `outcome` is the transports' own (exchangeoutcome.h). A port that fails is kept apart, in
// portFailed: nothing was heard from the meter, so the exchange has no outcome on the line
// (`outcome` then says NoAnswer and means nothing).
struct Exchange
{
    using Outcome = ExchangeOutcome;
    int unitId = 0;
    Outcome outcome = Outcome::Answered;
    int exceptionCode = 0;   // with Outcome::Exception
    double seconds = 0;      // from sending the request to its outcome
    bool portFailed = false; // the port failed during the request (dongle pulled, reset)
    qint64 turnaroundUs = -1; // end of the request on the wire to the reply's first byte
    int lateDiscards = 0;    // Late outcomes met before and during this exchange (guard, waits)
    // What was asked: function code, first register and how many.
    int function = 0;
    int address = 0;
    int count = 0;
    bool gateway = false; // a gateway client's request, not the polling's
    // For a failure only: the frames both ways as on the wire (CRC or header included);
    // what came back may be empty (no answer) or lack what the library read of a frame it
    // gave up on.
    QByteArray sent{};
    QByteArray received{};
};
using ExchangeObserver = std::function<void(const Exchange &)>;

// The exchange that `link` just had with `unitId` ended in `reply`: its outcome, turnaround and
// late discards since `lateBefore` (link.lateCount() before the request), and for a failure
// the frames both ways. `seconds`, function, address and count are the caller's to fill.
Exchange exchangeOf(const RtuConnection &link, int unitId, const RegisterReply &reply,
                    int lateBefore);

// What a failed reply to a request at `address` means, naming the meter and the address;
// `line` is the connection's lineText().
QString replyFailureText(const RegisterReply &reply, int unitId, const QString &line,
                         quint16 address);

// Opens the connection; a failure says why the port could not be opened. A trace, when given,
// sees the link's frames from then on; otherwise the link keeps the one it has.
Failure openLink(RtuConnection &link, const FrameTrace &trace = {});

// Reads `reg` from the meter (function 04) into `words`; `observer`, when given, learns how
// the exchange ended.
Failure readRegister(RtuConnection &link, int unitId, const regmap::Register &reg,
                     QVector<quint16> &words, const ExchangeObserver &observer = {});

} // namespace vt480
