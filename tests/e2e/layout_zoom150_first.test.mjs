// The main screen's layout table (layout.mjs) in the window the launcher opens, the desktop's text at 150 % (a 1180 x 760 window is below its smallest then).
import { layoutAt } from './layout.mjs';

layoutAt(null, null, { scale: 1.5 });
