#pragma once

#include "addressbook/address_records.h"
#include "addressbook/suppression_list.h"
#include "app/background_job.h"

#include <QStyledItemDelegate>

#include <functional>
#include <memory>

namespace tarvolin::ui {

// The suppressed addresses of the database in use, held in memory for the
// address grid to look up as it paints: one hash lookup a cell, no join in
// the grid's load. The set is read on a worker thread, again after each
// change of the list or a scan.
class SuppressedMarks final : public QObject {
    Q_OBJECT
public:
    explicit SuppressedMarks(std::function<DatabaseLocation()> location, QObject* parent = nullptr);
    ~SuppressedMarks() override;

    // Reads the set again on a worker of its own; a read under way is
    // superseded.
    void refresh();
    // The set of the database, read on the caller's thread (a worker's):
    // the address panel reads it in its grid load's worker, so that a new
    // database's grid and marks come together.
    static Result<SuppressedSet> read(const DatabaseLocation& location);
    // Takes a set read so.
    void take(Result<SuppressedSet> read);
    bool isLoading() const { return m_job.isRunning(); }
    // Waits for a read under way (tests).
    void waitForLoad() { m_job.waitForFinished(); }

    bool contains(QStringView address) const { return m_set && m_set->contains(address); }
    qsizetype size() const { return m_set ? m_set->size() : 0; }
    // "已屏蔽：退订 2026-12-01" for an address on the list (read from the
    // file), else empty.
    QString toolTip(const QString& address) const;
    // Why the last read failed; empty after one that worked.
    QString problem() const { return m_problem; }

signals:
    void changed();

private:
    void loaded();

    std::function<DatabaseLocation()> m_location;
    std::shared_ptr<const SuppressedSet> m_set;
    BackgroundJob m_job;
    bool m_again = false;
    // What the running read hands back.
    Result<SuppressedSet> m_read = SuppressedSet();
    QString m_problem;
};

// Draws the rows of suppressed addresses grey, with the reason and date as
// their tool tip.
class SuppressedRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    SuppressedRowDelegate(const SuppressedMarks& marks, int addressColumn, QObject* parent);

    bool isSuppressed(const QModelIndex& index) const;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    const SuppressedMarks& m_marks;
    int m_addressColumn;
};

QString suppressedToolTip(const SuppressionEntry& entry);

} // namespace tarvolin::ui
