#pragma once

#include <QFrame>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace tarvolin {
class AppContext;
}

namespace tarvolin::ui {

// pic1, the address list: the grid Grid1, the three edit boxes and the
// buttons Add, Delete, Save and Filter.
class AddressPanel final : public QFrame {
    Q_OBJECT
public:
    AddressPanel(AppContext& context, QWidget* parent);

    // Loads Grid1 from the active database.
    void ConfigGrid();

    QTableView* Grid1 = nullptr;
    QLineEdit* txtPM = nullptr; // email
    QLineEdit* txtDJ = nullptr; // company
    QLineEdit* txtDW = nullptr; // product
    QPushButton* cmdAdd = nullptr;
    QPushButton* cmdDel = nullptr;
    QPushButton* cmdSave = nullptr;
    QPushButton* cmdSearch = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label5_0 = nullptr;
    QLabel* Label9 = nullptr;

    // The status line's counters that ConfigGrid writes: lbCount (rows
    // filled) and lbCounts (records of the table).
    void setCounterLabels(QLabel* lbCount, QLabel* lbCounts);

private:
    AppContext& m_context;
    QLabel* m_lbCount = nullptr;
    QLabel* m_lbCounts = nullptr;
};

} // namespace tarvolin::ui
