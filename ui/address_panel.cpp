#include "ui/address_panel.h"

#include "app/app_context.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <QTableView>

namespace tarvolin::ui {

AddressPanel::AddressPanel(AppContext& context, QWidget* parent)
    : QFrame(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("pic1"));

    Grid1 = new QTableView(this);
    Grid1->setObjectName(QStringLiteral("Grid1"));
    Grid1->setGeometry(twipsRect(105, 150, 9510, 3555));

    Label2 = makeLabel(this, QStringLiteral("Label2"), QStringLiteral("邮件地址"),
                       twipsRect(165, 3840, 1305, 255));
    Label3 = makeLabel(this, QStringLiteral("Label3"), QStringLiteral("单位名称"),
                       twipsRect(3585, 3840, 1305, 255));
    Label5_0 = makeLabel(this, QStringLiteral("Label5(0)"), QStringLiteral("经营范围 "),
                         twipsRect(6720, 3840, 1305, 255));

    txtPM = makeLineEdit(this, QStringLiteral("txtPM"), 50, twipsRect(135, 4095, 3345, 300));
    txtDJ = makeLineEdit(this, QStringLiteral("txtDJ"), 50, twipsRect(3585, 4095, 3030, 300));
    txtDW = makeLineEdit(this, QStringLiteral("txtDW"), 50, twipsRect(6720, 4095, 2865, 300));

    cmdAdd = makePictureButton(this, QStringLiteral("cmdAdd"), QStringLiteral("add"),
                               QStringLiteral("添加"), twipsRect(135, 4530, 1080, 405));
    cmdDel = makePictureButton(this, QStringLiteral("cmdDel"), QStringLiteral("delete"),
                               QStringLiteral("删除"), twipsRect(1275, 4530, 1080, 405));
    cmdSave = makePictureButton(this, QStringLiteral("cmdSave"), QStringLiteral("save"),
                                QStringLiteral("保存"), twipsRect(2565, 4530, 1080, 405));
    cmdSearch = makePictureButton(this, QStringLiteral("cmdSearch"), QStringLiteral("filter"),
                                  QStringLiteral("筛选"), twipsRect(3705, 4530, 1080, 405));
    cmdAdd->setEnabled(false);
    cmdSave->setEnabled(false);

    Label9 = makeLabel(this, QStringLiteral("Label9"),
                       QStringLiteral("修改邮件地址：双击须修改邮件,然后按保存按钮。"),
                       twipsRect(5370, 4590, 4200, 255));
}

void AddressPanel::setCounterLabels(QLabel* lbCount, QLabel* lbCounts)
{
    m_lbCount = lbCount;
    m_lbCounts = lbCounts;
}

void AddressPanel::ConfigGrid()
{
    // The address grid arrives with the address book.
}

} // namespace tarvolin::ui
