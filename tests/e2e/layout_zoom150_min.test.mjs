// The main screen's layout table (layout.mjs) in the smallest window (860 x 560 asked for), the desktop's text at 150 %.
import { layoutAt } from './layout.mjs';

layoutAt(860, 560, { scale: 1.5 });
