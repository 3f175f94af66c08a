// The start-up steps of the variants that have one of their own. Private to
// hw/: the family table names them, StartChip runs the identified one.
#pragma once

#include "hw/hw.h"

void StartVariant1(ChipHw* hw);
void StartVariant2(ChipHw* hw);
void StartVariant5(ChipHw* hw);
void StartVariant13(ChipHw* hw);
void StartVariant16(ChipHw* hw);
