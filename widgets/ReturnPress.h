#pragma once
// Return (or the keypad's Enter) on a focused button presses it, as Space does,
// on every screen: desktop users expect it, and a keyboard-only user would
// otherwise reach a button they cannot press with the key they try first.
// A dialog's own push buttons that take Return already (its default and
// auto-default ones) are left to the dialog.

// Installs the rule once for the whole application; every screen with buttons
// calls it, so a screen made alone (in a test) has it too.
void returnPressesButtons();
