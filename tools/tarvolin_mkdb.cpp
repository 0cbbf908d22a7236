// tarvolin-mkdb: makes an empty address database (MailList and its password
// record) for a password, never replacing an existing file.
//
//   tarvolin-mkdb --installation installation.ini [--keep-existing] OUTPUT
//   tarvolin-mkdb --password-stdin [--keep-existing] OUTPUT
//
// The password is read from the installation settings file or from the first
// line of standard input, never from the command line, where other users of
// the machine could see it.

#include "addressbook/address_schema.h"
#include "app/installation.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarvolin-mkdb"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Makes an empty Tarvolin address database for a password."));
    parser.addHelpOption();
    const QCommandLineOption installation(
        QStringLiteral("installation"),
        QStringLiteral("Take the password from this installation settings file."),
        QStringLiteral("file"));
    const QCommandLineOption fromStdin(QStringLiteral("password-stdin"),
                                       QStringLiteral("Read the password from standard input."));
    const QCommandLineOption keep(
        QStringLiteral("keep-existing"),
        QStringLiteral("Succeed without change when the output file exists already."));
    parser.addOptions({installation, fromStdin, keep});
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("The database to make."));
    parser.process(application);

    QTextStream err(stderr);
    const QStringList outputs = parser.positionalArguments();
    if (outputs.size() != 1 || parser.isSet(installation) == parser.isSet(fromStdin)) {
        err << "usage: tarvolin-mkdb (--installation FILE | --password-stdin) [--keep-existing] "
               "OUTPUT\n";
        return 2;
    }
    const QString output = outputs.constFirst();
    if (QFileInfo::exists(output)) {
        if (parser.isSet(keep)) {
            QTextStream(stdout) << "tarvolin-mkdb: " << output << " exists; kept as it is\n";
            return 0;
        }
        err << "tarvolin-mkdb: " << output << " exists; it is never replaced\n";
        return 1;
    }

    QString password;
    if (parser.isSet(installation)) {
        const tarvolin::Result<tarvolin::Installation> loaded =
            tarvolin::Installation::load(parser.value(installation));
        if (!loaded) {
            err << "tarvolin-mkdb: " << loaded.error().text << '\n';
            return 1;
        }
        password = loaded->databasePassword;
    } else {
        password = QTextStream(stdin).readLine();
    }

    const tarvolin::Result<> made = tarvolin::createAddressDatabase(output, password);
    if (!made) {
        err << "tarvolin-mkdb: " << made.error().text << '\n';
        return 1;
    }
    return 0;
}
