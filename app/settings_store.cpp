/*
 * Moves settings as text between callers and two stores: an INI file reached through the byte
 * functions of ini_file, and a QSettings object. Single INI reads and writes take their file,
 * section and key from the varIni fields of AppState, so these must be filled before ReadIni or
 * WriteIni is called. IniChanges bypasses that state and hands its collected pairs over in one
 * call. UserSettings changes its QSettings first and then syncs, which is where a failed write is
 * noticed.
 */
#include "app/settings_store.h"

#include "app/ansi_codec.h"
#include "app/conversions.h"
#include "app/ini_file.h"

#include <QFileInfo>
#include <QSettings>
#include <QStorageInfo>
#include <QStringDecoder>

namespace tarvolin {

namespace {
// One byte goes to the terminating NUL, so ReadIni's result keeps at least one NUL for
// iniResultText to find.
constexpr int kIniBufferSize = 50;
}

void ReadIni(AppState& state)
{
    const ini::ReadResult read =
        ini::getString(toAnsi(state.varIniSection), toAnsi(state.varIniKey), QByteArrayView(),
                       kIniBufferSize, state.varIniFile);

    // The buffer back as text: the value's characters (a character cut in
    // half at the 49-byte limit is dropped), then one NUL per remaining byte,
    // padded with spaces to the buffer's length.
    QStringDecoder decoder("GB18030");
    QString buffer = decoder.decode(QByteArrayView(read.buffer).first(read.count));
    // Four bytes forming two characters give 2 characters, 46 NULs and 2 spaces; three ASCII
    // letters give 3 characters and 47 NULs, with no padding.
    buffer += QString(kIniBufferSize - read.count, QChar(u'\0'));
    if (buffer.size() < kIniBufferSize)
        buffer += QString(kIniBufferSize - buffer.size(), QChar(u' '));

    if (read.count == 0)
        return;
    state.varIniResult = trimSpaces(buffer);
}

Result<> WriteIni(AppState& state)
{
    return ini::writeString(toAnsi(state.varIniSection), toAnsi(state.varIniKey),
                            toAnsi(state.varIniValue), state.varIniFile);
}

QString iniResultText(const AppState& state)
{
    const qsizetype nul = state.varIniResult.indexOf(QChar(u'\0'));
    return nul < 0 ? QString() : state.varIniResult.left(nul);
}

QString readIniText(const QString& iniFile, const SettingKey& key)
{
    // A fresh state for each read: ReadIni leaves varIniResult alone when nothing is found, so a
    // reused one would return the previous key's text.
    AppState state;
    state.varIniFile = iniFile;
    state.varIniSection = key.section;
    state.varIniKey = key.key;
    ReadIni(state);
    return iniResultText(state);
}

void IniChanges::set(const SettingKey& key, const QString& text)
{
    // A key set twice keeps both entries; they are written in order, so the later text wins.
    m_values.emplace_back(key, text);
}

void IniChanges::add(const IniChanges& other)
{
    m_values.insert(m_values.end(), other.m_values.begin(), other.m_values.end());
}

Result<> IniChanges::save(const QString& iniFile) const
{
    std::vector<ini::Entry> entries;
    entries.reserve(m_values.size());
    for (const auto& [key, text] : m_values) {
        Q_ASSERT(key.file == SettingFile::EmailIni);
        entries.push_back({toAnsi(key.section), toAnsi(key.key), toAnsi(text)});
    }
    return ini::writeStrings(entries, iniFile);
}

QString notANumberDescription(const SettingKey& key, const QString& text)
{
    return QStringLiteral("类型不匹配：设置 %1/%2 的值“%3”不是数字。")
        .arg(key.section, key.key, text);
}

UserSettings::UserSettings(const QString& applicationName)
    : m_settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             applicationName, applicationName))
{
}

UserSettings::UserSettings(std::unique_ptr<QSettings> settings)
    : m_settings(std::move(settings))
{
}

std::unique_ptr<UserSettings> UserSettings::inFile(const QString& filePath)
{
    return std::unique_ptr<UserSettings>(
        new UserSettings(std::make_unique<QSettings>(filePath, QSettings::IniFormat)));
}

// Defined here because the header only forward-declares QSettings, and unique_ptr needs the
// complete type to delete it.
UserSettings::~UserSettings() = default;

QString UserSettings::get(const SettingKey& key) const
{
    return get(key, QString());
}

QString UserSettings::get(const SettingKey& key, const QString& defaultValue) const
{
    Q_ASSERT(key.file == SettingFile::UserStore);
    // A stored empty text is still a valid QVariant and is returned as it is; the default replaces
    // only a missing key.
    const QVariant value = m_settings->value(key.section + u'/' + key.key);
    return value.isValid() ? value.toString() : defaultValue;
}

QString UserSettings::get(const SettingKey& key, double defaultValue) const
{
    return get(key, QString::number(defaultValue, 'g', 15));
}

Result<> UserSettings::save(const SettingKey& key, const QString& text)
{
    Q_ASSERT(key.file == SettingFile::UserStore);
    m_settings->setValue(key.section + u'/' + key.key, text);
    return sync();
}

Result<> UserSettings::replaceSection(const QString& section,
                                      const std::vector<std::pair<QString, QString>>& values)
{
    // Removal comes first: it drops the keys absent from values, and after the loop it would erase
    // the new ones too.
    m_settings->remove(section);
    for (const auto& [key, text] : values)
        m_settings->setValue(section + u'/' + key, text);
    return sync();
}

Result<> UserSettings::sync()
{
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError) {
        // QSettings gives no reason; a disk without room for the file is the
        // likely one, and it is told as such.
        const QFileInfo file(m_settings->fileName());
        const QStorageInfo storage(file.absolutePath());
        // With a file of 10000 bytes, 14096 available bytes or fewer count as a full disk.
        const bool full = storage.isValid() && storage.bytesAvailable() <= file.size() + 4096;
        return failure(QStringLiteral("%1: %2").arg(
            m_settings->fileName(),
            full ? QStringLiteral("磁盘已满，设置没有保存。") : QStringLiteral("无法写入设置")));
    }
    return {};
}

QString UserSettings::location() const
{
    return m_settings->fileName();
}

} // namespace tarvolin
