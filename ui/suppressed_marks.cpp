/*
 * Keeps a set of suppressed addresses in memory and greys the matching grid rows from it. A set
 * arrives either from a background read started by refresh() or ready-made through take(); both
 * put it in m_read and end in loaded(), which publishes it and emits changed(). While the job
 * runs, m_read belongs to the worker, so requests made then only set m_again. The delegate asks
 * the marks for each cell, and only a tool tip goes back to the database.
 */
#include "ui/suppressed_marks.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QToolTip>

namespace tarvolin::ui {

QString suppressedToolTip(const SuppressionEntry& entry)
{
    return QStringLiteral("已屏蔽：%1 %2")
        .arg(suppressionReasonText(entry.reason),
             entry.added.toLocalTime().toString(QStringLiteral("yyyy-MM-dd")));
}

SuppressedMarks::SuppressedMarks(std::function<DatabaseLocation()> location, QObject* parent)
    : QObject(parent)
    , m_location(std::move(location))
{
    connect(&m_job, &BackgroundJob::finished, this, &SuppressedMarks::loaded);
}

SuppressedMarks::~SuppressedMarks() = default;

void SuppressedMarks::refresh()
{
    if (m_job.isRunning()) {
        // Several requests during one read merge into a single further read.
        m_again = true;
        return;
    }
    const DatabaseLocation location = m_location();
    // The location is fetched before the job starts and captured by copy, so the worker does not
    // call m_location.
    m_job.start([this, location](JobControl&) { m_read = read(location); });
}

Result<SuppressedSet> SuppressedMarks::read(const DatabaseLocation& location)
{
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (!database)
        return failure(database.error().text);
    return SuppressionList(**database).load();
}

void SuppressedMarks::take(Result<SuppressedSet> read)
{
    if (m_job.isRunning()) {
        // The worker writes m_read: its read, perhaps of the database
        // before, is followed by another.
        m_again = true;
        // The set passed in is dropped here; the repeated read replaces it.
        return;
    }
    m_read = std::move(read);
    loaded();
}

void SuppressedMarks::loaded()
{
    if (m_again) {
        // The list changed while it was read: what was read may be old.
        m_again = false;
        refresh();
        return;
    }
    if (m_read) {
        m_set = std::make_shared<const SuppressedSet>(std::move(*m_read));
        m_problem.clear();
    } else {
        // A failed read drops the former set too, so size() gives 0 and no row is marked, instead
        // of keeping marks that may belong to another database.
        m_set.reset();
        m_problem = m_read.error().text;
    }
    m_read = SuppressedSet();
    emit changed();
}

QString SuppressedMarks::toolTip(const QString& address) const
{
    // The test in memory comes first, so an address without a mark never opens the database.
    if (!contains(address))
        return {};
    Result<std::unique_ptr<Database>> database = openAddressDatabase(m_location());
    if (!database)
        return QStringLiteral("已屏蔽");
    const Result<std::optional<SuppressionEntry>> entry =
        SuppressionList(**database).lookup(address);
    // The entry may have left the list since the set was read; the tip then gives no reason or
    // date.
    if (!entry || !*entry)
        return QStringLiteral("已屏蔽");
    return suppressedToolTip(**entry);
}

SuppressedRowDelegate::SuppressedRowDelegate(const SuppressedMarks& marks, int addressColumn,
                                             QObject* parent)
    : QStyledItemDelegate(parent)
    , m_marks(marks)
    , m_addressColumn(addressColumn)
{
}

bool SuppressedRowDelegate::isSuppressed(const QModelIndex& index) const
{
    if (m_marks.size() == 0 || !index.isValid())
        return false;
    // The address is taken from its own column of the same row, so whichever cell is painted or
    // hovered, the whole row answers alike.
    const QString address = index.sibling(index.row(), m_addressColumn).data().toString();
    return !address.isEmpty() && m_marks.contains(address);
}

void SuppressedRowDelegate::initStyleOption(QStyleOptionViewItem* option,
                                            const QModelIndex& index) const
{
    // The base call fills the option from the model and must run first, or it could overwrite the
    // grey set below.
    QStyledItemDelegate::initStyleOption(option, index);
    if (!isSuppressed(index))
        return;
    const QColor grey(128, 128, 128);
    option->palette.setColor(QPalette::Text, grey);
    option->palette.setColor(QPalette::HighlightedText, QColor(224, 224, 224));
    option->backgroundBrush = QColor(236, 236, 236);
}

bool SuppressedRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                      const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() == QEvent::ToolTip && isSuppressed(index)) {
        const QString address = index.sibling(index.row(), m_addressColumn).data().toString();
        QToolTip::showText(event->globalPos(), m_marks.toolTip(address), view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

} // namespace tarvolin::ui
