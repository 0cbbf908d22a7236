/*
 * Lets the user narrow the address list to a range of positions and to text in three content
 * fields, and passes the choice on through the shared application state and a callback that
 * refreshes the grid. A host object builds the dialog when it is first asked for and keeps it
 * while it is merely hidden, so typed conditions survive OK and Cancel. Closing the window itself
 * saves its position and fuzzy option and discards it, and the next request builds and loads a new
 * one. A new dialog must be loaded before it is shown; a kept one has its bounds brought up to the
 * current total instead.
 */
#include "ui/frm_search.h"

#include "addressbook/address_list.h"
#include "addressbook/address_records.h"
#include "addressbook/filter_condition.h"
#include "app/app_context.h"
#include "app/conversions.h"
#include "app/settings_store.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

namespace tarvolin::ui {

namespace {

const QString kStartAfterEndMessage = QStringLiteral("对不起,邮件定位的起始大于(>)结束。    ");
const QString kEndAfterTotalMessage = QStringLiteral("对不起,邮件定位的结束大于(>)邮件总数。    ");
const QString kLoadErrorTitle = QStringLiteral("初始化错误!    ");
const QString kOkErrorTitle = QStringLiteral("搜索邮件错误!    ");
const QString kShowErrorTitle = QStringLiteral("筛选邮件错误!    ");

// A label placed at its left and top edge, as wide as its text.
QLabel* placeLabel(QWidget* parent, const QString& objectName, const QString& text, int left,
                   int top)
{
    // Only the left and top edges count in the end: the 1000 by 255 twips are provisional, and
    // adjustSize replaces them with the size the text needs.
    QLabel* label = makeLabel(parent, objectName, text, twipsRect(left, top, 1000, 255));
    label->adjustSize();
    return label;
}

} // namespace

// ---- UpDown -----------------------------------------------------------------

UpDown::UpDown(QLineEdit* buddy, QWidget* parent)
    : QWidget(parent)
    , m_buddy(buddy)
    , m_up(new QToolButton(this))
    , m_down(new QToolButton(this))
{
    // With auto-repeat on, a held arrow keeps emitting clicked, so the value goes on stepping
    // until the button is released.
    const auto setUp = [](QToolButton* button, Qt::ArrowType arrow, const QString& name) {
        button->setObjectName(name);
        button->setArrowType(arrow);
        button->setAutoRepeat(true);
        // The box keeps the focus while its arrows are clicked.
        button->setFocusPolicy(Qt::NoFocus);
    };
    setUp(m_up, Qt::UpArrow, QStringLiteral("up"));
    setUp(m_down, Qt::DownArrow, QStringLiteral("down"));
    m_up->setAccessibleName(QStringLiteral("增加"));
    m_down->setAccessibleName(QStringLiteral("减少"));
    connect(m_up, &QToolButton::clicked, this, &UpDown::stepUp);
    connect(m_down, &QToolButton::clicked, this, &UpDown::stepDown);
}

// Writes the number to the box without checking it against the bounds. The caller has to pass a
// fitting value, as stepBy does by clamping; load passes the total as it is, so an empty list
// shows 0.
void UpDown::setValue(int value)
{
    m_value = value;
    m_buddy->setText(QString::number(value));
}

// Steps from what the box holds now, not from m_value, so a number typed by hand is the starting
// point. With bounds 1 to 120, a typed 250 and a delta of 1 give 251, which is clamped to 120.
void UpDown::stepBy(int delta)
{
    // An empty list gives minimum 1 and maximum 0. std::clamp requires its lower bound not to
    // exceed the upper one, so the arrows do nothing in that case.
    if (m_maximum < m_minimum)
        return;
    // The sum stays a double until it is clamped, so the cast to int only sees a value between two
    // int bounds.
    const double typed = rangeBoxNumber(m_buddy->text());
    setValue(int(std::clamp(typed + delta, double(m_minimum), double(m_maximum))));
}

void UpDown::resizeEvent(QResizeEvent* event)
{
    // For an odd height the lower arrow takes the spare pixel: 19 pixels split into 9 and 10,
    // leaving no gap.
    const int half = height() / 2;
    m_up->setGeometry(0, 0, width(), half);
    m_down->setGeometry(0, half, width(), height() - half);
    QWidget::resizeEvent(event);
}

// ---- FrmSearch --------------------------------------------------------------

FrmSearch::FrmSearch(AppContext& context, std::function<void()> configGrid, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , m_context(context)
    , m_configGrid(std::move(configGrid))
{
    // The constructor builds and wires the controls but reads neither the stored settings nor the
    // address total. That is left to load, which the host calls straight afterwards.
    setObjectName(QStringLiteral("frmSearch"));
    setWindowTitle(QStringLiteral("邮件筛选"));
    setFixedSize(twipsSize(kClientWidthTwips, kClientHeightTwips));
    setSizeGripEnabled(false);

    Frame1 = new QGroupBox(this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(twipsRect(120, 45, 4050, 2550));

    // The boxes and their labels sit in the frame, placed from its corner.
    Label1 = placeLabel(Frame1, QStringLiteral("Label1"), QStringLiteral("邮件定位："), 435, 495);
    txtStart = makeLineEdit(Frame1, QStringLiteral("txtStart"), 8, twipsRect(1470, 450, 660, 285));
    // The arrows start slightly inside the right edge of their box (2100 against 1470 + 660 =
    // 2130) and, being created after it, lie on top of it. Keep this creation order if the
    // controls are moved.
    UpDown1 = new UpDown(txtStart, Frame1);
    UpDown1->setObjectName(QStringLiteral("UpDown1"));
    UpDown1->setGeometry(twipsRect(2100, 450, 270, 285));
    Label2 = placeLabel(Frame1, QStringLiteral("Label2"), QStringLiteral("至"), 2415, 495);
    txtEnd = makeLineEdit(Frame1, QStringLiteral("txtEnd"), 8, twipsRect(2730, 450, 735, 285));
    UpDown2 = new UpDown(txtEnd, Frame1);
    UpDown2->setObjectName(QStringLiteral("UpDown2"));
    UpDown2->setGeometry(twipsRect(3450, 450, 270, 285));
    Label3_0 =
        placeLabel(Frame1, QStringLiteral("Label3(0)"), QStringLiteral("邮件地址："), 435, 1095);
    txtAdd = makeLineEdit(Frame1, QStringLiteral("txtAdd"), 50, twipsRect(1455, 1050, 2085, 300));
    Label3_1 =
        placeLabel(Frame1, QStringLiteral("Label3(1)"), QStringLiteral("公司名称："), 435, 1545);
    txtCompany =
        makeLineEdit(Frame1, QStringLiteral("txtCompany"), 50, twipsRect(1455, 1500, 2085, 300));
    Label3_2 =
        placeLabel(Frame1, QStringLiteral("Label3(2)"), QStringLiteral("经营范围："), 435, 1995);
    txtProduct =
        makeLineEdit(Frame1, QStringLiteral("txtProduct"), 50, twipsRect(1455, 1950, 2085, 300));

    chkBlue = makeCheckBox(this, QStringLiteral("chkBlue"), QStringLiteral("模糊查询"),
                           twipsRect(4515, 1680, 1110, 210));
    QPalette darkBlue = chkBlue->palette();
    darkBlue.setColor(QPalette::WindowText, QColor(0, 0, 128));
    darkBlue.setColor(QPalette::ButtonText, QColor(0, 0, 128));
    chkBlue->setPalette(darkBlue);
    // The box is drawn no smaller than its text needs, around the same middle.
    const QSize hint = chkBlue->sizeHint();
    if (hint.height() > chkBlue->height() || hint.width() > chkBlue->width()) {
        QRect grown = chkBlue->geometry();
        grown.setWidth(std::max(grown.width(), hint.width()));
        // The new top is taken from the middle of the old height, so it has to be set before the
        // height grows. With top 112, height 14 and a needed height of 20, the middle is 118 and
        // the top becomes 108. Setting the height first would shift the middle down and the box
        // with it. The width grows to the right only.
        grown.moveTop(grown.center().y() - std::max(grown.height(), hint.height()) / 2);
        grown.setHeight(std::max(grown.height(), hint.height()));
        chkBlue->setGeometry(grown);
    }
    // A greyed state comes only from the stored option; a click leaves it
    // for a plain ticked or clear box.
    connect(chkBlue, &QCheckBox::stateChanged, this, [this](int state) {
        if (state != Qt::PartiallyChecked && chkBlue->isTristate())
            chkBlue->setTristate(false);
    });

    cmdOK = makePictureButton(this, QStringLiteral("cmdOK"), QStringLiteral("ok"),
                              QStringLiteral("确定"), twipsRect(4425, 315, 1245, 435));
    cmdCancel = makePictureButton(this, QStringLiteral("cmdCancel"), QStringLiteral("cancel"),
                                  QStringLiteral("取消"), twipsRect(4425, 810, 1245, 435));
    cmdOK->setDefault(true);
    connect(cmdOK, &QPushButton::clicked, this, &FrmSearch::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &FrmSearch::cmdCancel_Click);
    // Its foot level with the frame's.
    cmdClear = makeTextButton(this, QStringLiteral("cmdClear"), QStringLiteral("清除筛选"),
                              twipsRect(4425, 2160, 1245, 435));
    // A button with auto-default on becomes the dialog's default when it gets the focus. Switching
    // it off keeps Enter from clearing the filter while this button is focused.
    cmdClear->setAutoDefault(false);
    cmdClear->setToolTip(QStringLiteral("显示全部邮件地址"));
    connect(cmdClear, &QPushButton::clicked, this, &FrmSearch::cmdClear_Click);

    for (QLineEdit* box : {txtStart, txtEnd, txtAdd, txtCompany, txtProduct}) {
        selectAllOnFocus(box);
        // This routes the key presses and focus changes of the five boxes into eventFilter. A box
        // left out would lose the arrow key navigation, and a range box also its digit filter and
        // its correction of 0.
        box->installEventFilter(this);
    }
    // The range boxes take digits only; an input method would bypass the
    // key filter.
    for (QLineEdit* box : {txtStart, txtEnd}) {
        box->setAttribute(Qt::WA_InputMethodEnabled, false);
        box->setInputMethodHints(Qt::ImhDigitsOnly);
    }

    // Each call puts its second widget right after its first, so the pairs have to follow one
    // another as a chain.
    setTabOrder(txtStart, txtEnd);
    setTabOrder(txtEnd, txtAdd);
    setTabOrder(txtAdd, txtCompany);
    setTabOrder(txtCompany, txtProduct);
    setTabOrder(txtProduct, chkBlue);
    setTabOrder(chkBlue, cmdOK);
    setTabOrder(cmdOK, cmdCancel);
    setTabOrder(cmdCancel, cmdClear);
    txtStart->setFocus();
}

FrmSearch::~FrmSearch() = default;

// Restores position and fuzzy option from the settings, then fills the range from the current
// total. A stored value that cannot be used is reported and ends the load at that point, so the
// steps after it do not run.
void FrmSearch::load()
{
    UserSettings& settings = m_context.settings();
    const auto fail = [this](const QString& description) {
        m_context.dialogs().reportError(kLoadErrorTitle, description);
    };
    // Returns an empty value only after the error has been reported, so the callers below just
    // return without a message of their own.
    const auto storedEdge = [&](const SettingKey& key, double defaultTwips) {
        const QString text = settings.get(key, defaultTwips);
        const std::optional<float> value = textToSingle(text);
        if (!value)
            fail(notANumberDescription(key, text));
        return value;
    };

    // 1, 2. Position, centred on the screen by default.
    const QRect screenRect = screen()->geometry();
    const std::optional<float> left = storedEdge(
        userkeys::kSearchFormLeft, (toTwips(screenRect.width()) - kOuterWidthTwips) / 2.0);
    if (!left)
        return;
    // The stored edges are in twips while move takes pixels. The other coordinate is passed back
    // unchanged, which lets left and top be read and applied one after the other.
    move(int(*left / kTwipsPerPixel), y());
    const std::optional<float> top = storedEdge(
        userkeys::kSearchFormTop, (toTwips(screenRect.height()) - kOuterHeightTwips) / 2.0);
    if (!top)
        return;
    move(x(), int(*top / kTwipsPerPixel));

    // 3. The fuzzy option, ticked by default.
    const QString blue = settings.getOrDefault(userkeys::kBlueSearch);
    // The numbers stand for clear, ticked and greyed. Other results are reported with the
    // setting's section, key and original text.
    switch (roundHalfEven(leadingNumber(blue))) {
    case 0:
        chkBlue->setCheckState(Qt::Unchecked);
        break;
    case 1:
        chkBlue->setCheckState(Qt::Checked);
        break;
    case 2:
        chkBlue->setTristate(true);
        chkBlue->setCheckState(Qt::PartiallyChecked);
        break;
    default:
        fail(QStringLiteral("无效的属性值：设置 %1/%2 的值“%3”不是 0、1 或 2。")
                 .arg(userkeys::kBlueSearch.section, userkeys::kBlueSearch.key, blue));
        return;
    }

    // 4 to 6. The whole list, and the spin bounds over it.
    const std::int32_t total = m_context.state.lngTotal;
    // The start box gets its text directly, while the end box also goes through setValue so that
    // its arrows hold the same number. With a total of 0 the maximum falls below the minimum, and
    // stepBy then ignores the arrows.
    txtStart->setText(QStringLiteral("1"));
    txtEnd->setText(QString::number(total));
    UpDown1->setMaximum(total);
    UpDown1->setMinimum(1);
    UpDown2->setMinimum(1);
    UpDown2->setMaximum(total);
    UpDown2->setValue(total);
}

// Checks the range, stores the selection in the shared state, asks for the grid to be refreshed
// and closes. Each failure shows a message and returns before accept, so the dialog stays open
// with the typed texts.
void FrmSearch::cmdOK_Click()
{
    DialogService& dialogs = m_context.dialogs();
    // The end is checked against the addresses there are, counted in the
    // database now (not against a counter that an earlier filter set). A
    // content condition then keeps those of the range that match it.
    qint64 total = 0;
    // A reversed range such as 9 to 3 needs no count to be refused, so the database is not queried
    // and total stays 0.
    if (rangeBoxNumber(txtEnd->text()) >= rangeBoxNumber(txtStart->text())) {
        const Result<qint64> counted = countAddresses(activeDatabase(m_context));
        if (!counted) {
            dialogs.reportError(kOkErrorTitle, counted.error().text);
            return;
        }
        total = *counted;
    }
    switch (checkRange(txtStart->text(), txtEnd->text(), total)) {
    case RangeCheck::StartAfterEnd:
        dialogs.inform(kStartAfterEndMessage, MessageIcon::Information);
        txtStart->setFocus();
        return;
    case RangeCheck::EndAfterTotal: {
        dialogs.inform(kEndAfterTotalMessage, MessageIcon::Information);
        // The box then offers the last position there is.
        const int last = int(std::min<qint64>(total, std::numeric_limits<std::int32_t>::max()));
        UpDown1->setMaximum(last);
        UpDown2->setMaximum(last);
        UpDown2->setValue(last);
        txtEnd->setFocus();
        txtEnd->selectAll();
        return;
    }
    case RangeCheck::Accepted:
        break;
    }

    // Positions count from 1: a box left at 0 stands for 1, as it would
    // once it lost the focus (Enter chooses OK without that).
    RecipientSelection& selection = m_context.state.listSelection;
    const Result<std::int32_t> first = positionFromText(txtStart->text());
    if (!first) {
        dialogs.reportError(kOkErrorTitle, first.error().text);
        return;
    }
    selection.first = std::max(*first, 1);
    const Result<std::int32_t> last = positionFromText(txtEnd->text());
    if (!last) {
        dialogs.reportError(kOkErrorTitle, last.error().text);
        return;
    }
    selection.last = std::max(*last, 1);

    // A greyed box counts as fuzzy too, since only a clear box switches fuzzy matching off.
    selection.content = {txtAdd->text(), txtCompany->text(), txtProduct->text(),
                         chkBlue->checkState() != Qt::Unchecked};
    m_context.state.blnFiltered = true;

    // The selection and the filtered flag are complete before the callback runs, so a refresh
    // started by it finds the new values. The test is needed because calling an empty
    // std::function throws.
    if (m_configGrid)
        m_configGrid();
    // accept hides the dialog without passing through closeEvent. It therefore stays loaded, and
    // its settings are not saved at this point.
    accept();
}

void FrmSearch::cmdCancel_Click()
{
    // Leaves the shared selection untouched. The dialog is only hidden, so edited texts are still
    // in the boxes at the next showing.
    reject();
}

// Drops the filter in the shared state first and then asks for the refresh, so that the refresh
// works on the unfiltered list. Resetting the boxes afterwards affects only what this dialog
// offers next time.
void FrmSearch::cmdClear_Click()
{
    clearAddressFilter(m_context.state);
    if (m_configGrid)
        m_configGrid();
    // The boxes offer the whole list again.
    txtAdd->clear();
    txtCompany->clear();
    txtProduct->clear();
    txtStart->setText(QStringLiteral("1"));
    UpDown1->setMinimum(1);
    UpDown2->setMinimum(1);
    followTotal();
    UpDown2->setValue(m_context.state.lngTotal);
    // The list loads after the dialog hides: the next showing offers the
    // total of the whole list.
    m_endFollowsTotal = true;
    accept();
}

// Brings both upper bounds up to the current total. The end box itself is rewritten only once
// after a cleared filter; otherwise a typed end position is kept. If the total was 40 when the
// filter was cleared and the reload made it 300, the next showing offers 300.
void FrmSearch::followTotal()
{
    UpDown1->setMaximum(m_context.state.lngTotal);
    UpDown2->setMaximum(m_context.state.lngTotal);
    // std::exchange reads the flag and resets it in one step, so later showings leave the end box
    // alone.
    if (std::exchange(m_endFollowsTotal, false))
        UpDown2->setValue(m_context.state.lngTotal);
}

// The counterpart of load: the position goes back to twips before saving, the unit in which load
// reads it.
void FrmSearch::unload()
{
    UserSettings& settings = m_context.settings();
    settings.save(userkeys::kSearchFormLeft, singleToText(float(toTwips(pos().x()))));
    settings.save(userkeys::kSearchFormTop, singleToText(float(toTwips(pos().y()))));
    settings.save(userkeys::kBlueSearch, checkStateText(chkBlue));
}

void FrmSearch::closeEvent(QCloseEvent* event)
{
    // The settings are saved while the window is still as the user left it. The signal comes last
    // because the host answers it by forgetting the dialog and scheduling its deletion.
    unload();
    QDialog::closeEvent(event);
    emit unloaded();
}

// Returning true swallows a key, so the box never sees it. Focus changes are acted on but still
// passed on, because the box needs them for its own handling.
bool FrmSearch::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (arrowKeyDown(watched, key))
            return true;
        if ((watched == txtStart || watched == txtEnd) &&
            rangeBoxKeyPress(static_cast<QLineEdit*>(watched), key))
            return true;
        break;
    }
    case QEvent::FocusOut: {
        // Leaving the window or opening a menu does not move the focus
        // within the dialog.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if ((watched == txtStart || watched == txtEnd) && reason != Qt::ActiveWindowFocusReason &&
            reason != Qt::PopupFocusReason)
            rangeBox_LostFocus(static_cast<QLineEdit*>(watched));
        break;
    }
    default:
        break;
    }
    return QDialog::eventFilter(watched, event);
}

// Returns true when the key is to be dropped. A text is refused as a whole if one character is not
// an ASCII digit, so a full-width digit is dropped as well, while a control character lets the
// event through at once.
bool FrmSearch::rangeBoxKeyPress(QLineEdit*, QKeyEvent* event)
{
    // Typed characters other than the digits are dropped. Keys that type
    // no character, and control characters (Backspace, Enter, Escape, the
    // editing shortcuts), go on as usual.
    const QString text = event->text();
    if (text.isEmpty())
        return false;
    bool allDigits = true;
    for (const QChar c : text) {
        if (!c.isPrint())
            return false;
        if (c < u'0' || c > u'9')
            allDigits = false;
    }
    return !allDigits;
}

// Moves the focus along txtStart, txtEnd, txtAdd, txtCompany, txtProduct and cmdOK. Unlike the Tab
// order, Down from txtProduct passes over chkBlue. At a loose end, such as Up in txtStart, it
// returns false and the key goes on to the box.
bool FrmSearch::arrowKeyDown(QObject* box, QKeyEvent* event)
{
    QWidget* target = nullptr;
    if (event->key() == Qt::Key_Up) {
        if (box == txtEnd)
            target = txtStart;
        else if (box == txtAdd)
            target = txtEnd;
        else if (box == txtCompany)
            target = txtAdd;
        else if (box == txtProduct)
            target = txtCompany;
    } else if (event->key() == Qt::Key_Down) {
        if (box == txtStart)
            target = txtEnd;
        else if (box == txtEnd)
            target = txtAdd;
        else if (box == txtAdd)
            target = txtCompany;
        else if (box == txtCompany)
            target = txtProduct;
        else if (box == txtProduct)
            target = cmdOK;
    }
    if (!target)
        return false;
    // This reason is not among those eventFilter ignores, so leaving a range box by arrow key
    // still corrects a 0 in it.
    target->setFocus(Qt::OtherFocusReason);
    return true;
}

// Positions start at 1, so a box whose text counts as 0 is set to 1 when the user moves on. Other
// values are left for cmdOK_Click to check.
void FrmSearch::rangeBox_LostFocus(QLineEdit* box)
{
    if (rangeBoxNumber(box->text()) == 0)
        box->setText(QStringLiteral("1"));
}

// ---- SearchDialogHost -------------------------------------------------------

SearchDialogHost::SearchDialogHost(AppContext& context, std::function<void()> configGrid,
                                   QWidget* owner)
    : QObject(owner)
    , m_context(context)
    , m_configGrid(std::move(configGrid))
    , m_owner(owner)
{
}

SearchDialogHost::~SearchDialogHost()
{
    // A loaded dialog goes with its host (also when it has no owner window).
    delete m_dialog.data();
}

// Returns the kept dialog as it is, or builds, wires and loads a new one. Settings are thus read
// once per built dialog, not at each showing.
FrmSearch* SearchDialogHost::loadedDialog()
{
    if (m_dialog)
        return m_dialog;
    auto* dialog = new FrmSearch(m_context, m_configGrid, m_owner);
    m_dialog = dialog;
    connect(dialog, &FrmSearch::unloaded, this, [this, dialog] {
        if (m_dialog == dialog)
            m_dialog = nullptr;
        // The signal is emitted from within the dialog's own closeEvent, so an immediate delete
        // would destroy an object whose method is still running. deleteLater waits until control
        // is back in the event loop.
        dialog->deleteLater();
    });
    dialog->load();
    return dialog;
}

// exec blocks until the dialog is accepted, rejected or closed. Exceptions are turned into an
// error box here, as they must not travel on into Qt's event handling.
void SearchDialogHost::cmdSearch_Click()
{
    try {
        if (m_dialog && m_dialog->isVisible()) {
            m_context.dialogs().reportError(kShowErrorTitle,
                                            QStringLiteral("邮件筛选窗口已经打开。"));
            return;
        }
        // Only a kept dialog needs this, because a new one takes the current total in load.
        if (m_dialog)
            m_dialog->followTotal();
        loadedDialog()->exec();
    } catch (const std::exception& error) {
        m_context.dialogs().reportError(kShowErrorTitle, QString::fromLocal8Bit(error.what()));
    }
}

} // namespace tarvolin::ui
