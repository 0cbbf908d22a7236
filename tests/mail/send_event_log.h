#pragma once

#include "mail/send_transcript.h"
#include "mail/smtp_client.h"

#include <QList>
#include <QObject>

#include <optional>
#include <variant>

namespace tarvolin::test {

// The events of a client or a send service, in order, the result of its
// last send, and the transcript the front ends make of them.
struct SendEventLog {
    QList<SendEvent> events;
    std::optional<SendResult> result;
    qsizetype finishedAt = -1; // events before the last send's end
    QStringList lines;

    // Source: SmtpClient or SendService.
    template <class Source>
    void watch(Source& source)
    {
        QObject::connect(&source, &Source::reported, [this](const SendEvent& e) {
            events << e;
            SendTranscript::append(e, lines);
        });
        QObject::connect(&source, &Source::sendFinished, [this](const SendResult& r) {
            result = r;
            finishedAt = events.size();
            SendTranscript::append(r, lines);
        });
    }

    template <class T>
    QList<T> all() const
    {
        QList<T> out;
        for (const SendEvent& e : events) {
            if (const T* t = std::get_if<T>(&e))
                out << *t;
        }
        return out;
    }
    template <class T>
    qsizetype count() const
    {
        return all<T>().size();
    }
    // Where the first event of kind T is; -1 for none.
    template <class T>
    qsizetype indexOf(qsizetype from = 0) const
    {
        for (qsizetype i = from; i < events.size(); ++i) {
            if (std::holds_alternative<T>(events[i]))
                return i;
        }
        return -1;
    }
    bool has(send_event::Note::Kind kind) const
    {
        for (const send_event::Note& n : all<send_event::Note>()) {
            if (n.kind == kind)
                return true;
        }
        return false;
    }
    // The addresses of the recipients refused, in order.
    QStringList refused() const
    {
        QStringList out;
        for (const auto& r : all<send_event::RecipientRefused>())
            out << r.address;
        return out;
    }
    QList<QList<int>> queued() const
    {
        QList<QList<int>> out;
        for (const auto& q : all<send_event::TransactionQueued>())
            out << q.recipients;
        return out;
    }
};

} // namespace tarvolin::test
