// How long something that has just come, or has just changed where it
// stands, takes no press: a press made in that moment was aimed at what stood
// there before (browsers hold back a permission prompt's buttons alike).
export const arrivalGuardMs = 1000;
