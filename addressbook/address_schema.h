#pragma once

#include "addressbook/address_records.h"

#include <QString>

namespace tarvolin {

// Makes a new address database at path: the table MailList (ID numbered by
// the database, then email, company and product, texts compared without
// regard to letter case), an index for the order by email, and the password
// record for the given password. Never replaces an existing file: the file
// is built under a temporary name beside the target and then moved into
// place only if no file of that name has appeared meanwhile.
Result<> createAddressDatabase(const QString& path, const QString& password);

} // namespace tarvolin
