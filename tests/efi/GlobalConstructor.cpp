// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// An object with a dynamic initialiser: the EFI object check must refuse it.

int ReadCounter();

struct Counter {
  Counter() : Value(ReadCounter()) {}
  int Value;
};

Counter gCounter;

int CounterValue() { return gCounter.Value; }
