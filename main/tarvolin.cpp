#include "ui/main_sequence.h"

int main(int argc, char** argv)
{
    return tarvolin::ui::runTarvolin(argc, argv);
}
