// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QVector>

#include <memory>

// A simulated meter: a Modbus RTU slave (libmodbus slave API) answering on the master side
// of a pseudo-terminal, on a thread of its own. Masters open devicePath().
//
// On a pseudo-terminal it answers only while the master has set the line to its baud rate, as
// a real meter hears garbage at any other rate. Several meters can share the line (moreUnitIds).
//
// Registers (input registers, function 04; the display set-up is also writable with 16):
//   measurements at the meter's addresses (two-word float32, first word most significant),
//   serial number at 0xFF00 (int32), screen table at 0xFE00 (10 x int16), auto-screen count
//   at 0xFF12 (int16). Any other function or address gets an exception reply.
class SimMeter
{
public:
    struct Options
    {
        int unitId = 1;
        int baud = 9600;
        // Pace replies to the wire time of the baud rate (10 bits a byte, 3.5-character gaps).
        bool paced = false;
        // Live values drift over time (voltage about 230 V, 50 Hz, growing energies).
        bool live = true;
        // Serve on this serial device (raw, 8N1, at the baud rate) instead of a new
        // pseudo-terminal. Empty: pseudo-terminal.
        QString device;
        // Further meters on the same line, each with its own registers, faults and values;
        // serial numbers count up from the first meter's.
        QVector<int> moreUnitIds;
        // As a strict meter: a request whose first byte comes within 3.5 characters of the
        // end of the last frame on the line (our reply's last byte, or the previous request)
        // is taken for noise and ignored (ignoredRequests()).
        bool strict = false;
        // A second pseudo-terminal (tapPath()) that carries both directions' bytes at their
        // times on the wire, as a second adapter on the bus hears them; read-only. It paces
        // the replies (as `paced`), since a listener splits frames by the silence between them.
        // The line is then a bus: a request from a second master that comes in while another
        // request is on the wire, or in the silence before its reply, collides with it; the
        // tap carries the garbled bytes, and no meter answers either.
        bool tap = false;
        // On a pseudo-terminal, what a master at another baud rate gets: by default nothing (a
        // real meter hears only garbage, and keeps quiet). With this set, the meter answers its
        // reads all the same, and the master's UART reads the reply at its own rate: garbage
        // and framing errors, as when other meters on the bus, or a meter that hears the
        // request through the mismatch, answer at the rate they are set to. Writes are not
        // carried out.
        bool otherBaudGarbage = false;
        // The rate the master is taken to be at, whatever it set the pseudo-terminal to (0: as
        // it set it); models a master at another rate on a named device too.
        int baudOfLine = 0;
    };

    // Faults, applied to the requests that follow setFaults() (the counts of silentAfter and
    // closeAfter start there, and count only requests for this unit). What a libmodbus master
    // sees (errno after the failed call):
    //   silent, silentAfter, lateMs > response time-out: ETIMEDOUT. A silent slave does not
    //     act on a write either; a late reply still arrives later and is left on the line.
    //   exceptionAddress: exception 02, EMBXILADD (reads and writes at that start address).
    //   shortAddress: a well-formed read reply one word short, EMBBADDATA.
    //   corruptCrc: EMBBADCRC (a write has been carried out all the same).
    //   refuseWrites: exception 04 (slave device failure) to function 16, EMBXSFAIL.
    //   refuseWriteAddress: the same, only to a write at that start address (reads go on).
    //   unconfirmedWrites: a normal reply to function 16, but the registers keep their values.
    //   holdWriteReplies: a write is carried out and counted at once; its reply waits until
    //     the fault is cleared, so that a test can act between a write and the next one.
    //   closeAfter N: N requests are answered; the next one finds the line closed (no reply,
    //     device path removed): ECONNRESET for that request, EIO for any later one.
    //   wrongUnitId: EMBBADSLAVE. wrongFunction: 04 answered as 03, 16 as 06: EMBBADDATA.
    //   wrongWriteAddress: a reply to 16 that echoes the next start address (the write has
    //     been carried out all the same): EMBBADDATA.
    //   wrongByteCount: a read reply's byte count one less than the data that follows:
    //     EMBBADCRC, with the last byte left on the line.
    //   garbageBefore: the bytes 00 FF before the reply: EMBBADCRC, with the rest of the
    //     reply left on the line.
    //   jitterMs: each reply's lateness drawn evenly from lateMs - jitterMs .. lateMs +
    //     jitterMs (never below 0), from a generator seeded with jitterSeed by setFaults().
    //   cutShort: only the first half of each reply is sent, then silence: ETIMEDOUT.
    //   echo: the request itself comes back instead of the reply (an echoing converter).
    //   piecesGapMs: the reply in pieces of 4 bytes; a gap longer than the master's byte
    //     time-out gives ETIMEDOUT, a shorter one only delays the reply.
    //   noiseShare: line noise. Each byte of a reply has this chance (0..1) of some of its bits
    //     being flipped, drawn from a generator seeded with noiseSeed by setFaults(), so that
    //     a run can be repeated. Mostly EMBBADCRC; a flipped unit id, function code or byte
    //     count can also give EMBBADSLAVE, EMBBADDATA or ETIMEDOUT. corruptedReplies() lists
    //     what was sent.
    //   exceptions: each {code, address}: that exception code for any request whose run of
    //     registers takes in the address (address -1: every request), ahead of the normal
    //     answer; the first that applies is given. Code 02 is EMBXILADD, 01 EMBXILFUN, and so on.
    //   twin: a second meter on the same unit id answers each request too, two characters
    //     later and with other values (each data word one more); both drive the line and the
    //     master reads the mix (a space from either wins): garbled replies two bytes longer
    //     than asked for, mostly EMBBADCRC, with the rest of the mix left on the line.
    // Without faults: exception 01 (EMBXILFUN) for any function but 04 and 16, exception 02
    // (EMBXILADD) for a run of registers not wholly inside one block and for a write to a
    // read-only block, exception 03 (EMBXILVAL) for a quantity outside 1..125 (1..123 for
    // writes). Requests for another unit get no reply; broadcast writes act without one.
    struct Faults
    {
        bool silent = false;         // no answer at all
        int silentAfter = -1;        // answer this many requests, then fall silent (-1: off)
        int exceptionAddress = -1;   // exception reply for a request at this start address
        int shortAddress = -1;       // reply one word short for a request at this start address
        bool corruptCrc = false;     // replies carry a wrong CRC
        int lateMs = 0;              // replies sent this late (on top of any pacing)
        int lateAfter = -1;          // lateMs only after this many requests (-1: from the first)
        int jitterMs = 0;            // lateness varies by up to this much either way
        quint32 jitterSeed = 1;      // where the jitter sequence starts
        bool cutShort = false;       // only the first half of each reply, then silence
        bool echo = false;           // the request comes back as its own reply
        bool refuseWrites = false;   // exception reply to every write
        int refuseWriteAddress = -1; // exception reply to a write at this start address
        int closeAfter = -1;         // close the line after this many requests (dongle pulled)
        int wrongUnitId = -1;        // replies carry this unit id (-1: off)
        bool wrongFunction = false;  // replies carry another function code
        bool wrongWriteAddress = false; // write replies echo another start address
        bool wrongByteCount = false; // read replies carry a wrong byte count
        bool garbageBefore = false;  // stray bytes on the line before each reply
        int piecesGapMs = 0;         // reply sent in pieces with this gap between them (0: off)
        bool unconfirmedWrites = false; // writes answered as done but not kept (SET not pressed)
        bool holdWriteReplies = false; // a write is kept, its reply waits while this is set
        double noiseShare = 0;       // share of the reply bytes with bits flipped (0: off)
        quint32 noiseSeed = 1;       // where the noise sequence starts
        struct ChosenException
        {
            int code = 2;
            int address = -1; // -1: every request
        };
        QVector<ChosenException> exceptions; // chosen exception replies, see above
        bool twin = false;                   // two meters answer this id together
    };

    // A reply that noise changed: the bytes sent and the bytes meant.
    struct CorruptedReply
    {
        QByteArray sent;
        QByteArray meant;
    };

    SimMeter();
    explicit SimMeter(const Options &options);
    ~SimMeter(); // stops the thread and closes the line

    SimMeter(const SimMeter &) = delete;
    SimMeter &operator=(const SimMeter &) = delete;

    // Creates the pseudo-terminal and starts answering. False (with errorString()) on failure.
    bool start();
    void stop();
    QString devicePath() const;
    QString tapPath() const; // empty without Options::tap
    // When the tap handed each frame's first byte to its listener, in microseconds of the
    // system's monotonic clock (CLOCK_MONOTONIC), oldest first: the times a listener's time
    // stamps are measured against.
    QVector<qint64> tapFrameStarts() const;
    QString errorString() const;

    // Per meter: unitId 0 (the default) is the first meter, options.unitId. Calls naming a unit
    // that is not on the line change nothing (and the getters answer for the first meter).
    void setFaults(const Faults &faults, int unitId = 0);
    Faults faults(int unitId = 0) const;

    // Closes the line now, as when the dongle is pulled out: the device path goes away.
    void closeLine();
    // False once the line is closed (closeLine(), the closeAfter fault, stop()).
    bool isLineOpen() const;

    // Register contents (thread-safe).
    void setSerialNumber(qint32 serial, int unitId = 0);
    void setFloat(quint16 address, float value, int unitId = 0);  // a measurement register
    void setWord(quint16 address, quint16 value, int unitId = 0); // any mapped register word
    quint16 word(quint16 address, int unitId = 0) const;
    // A measurement as a master would read it now.
    float floatValue(quint16 address, int unitId = 0) const;
    void setScreenTable(const QVector<quint16> &codes, int unitId = 0);
    QVector<quint16> screenTable(int unitId = 0) const;
    void setAutoScreenCount(quint16 count, int unitId = 0);
    quint16 autoScreenCount(int unitId = 0) const;

    // What the slave has seen: requests received (valid frames addressed to it or not),
    // and writes accepted; and the replies it sent, each counted once its last byte is on the
    // line (after any lateness, pieces or pacing).
    int requestCount() const;
    int writeCount() const;
    int replyCount() const;
    QVector<CorruptedReply> corruptedReplies() const; // oldest first
    void resetCounts(); // also forgets the corrupted replies, the ignored requests and silences
    // Options::strict: requests ignored for starting too soon after the last frame.
    int ignoredRequests() const;
    // The shortest silence seen before a request's first byte, from the end of the last frame
    // on the line, in microseconds; -1 before the second frame. Kept with and without strict.
    qint64 shortestSilenceUs() const;
    // 3.5 characters at the line's baud rate (1750 us above 19200), as strict mode keeps it.
    qint64 frameSilenceUs() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
