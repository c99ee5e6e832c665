// The main screen's layout table (layout.mjs) at 1180 x 760, the desktop's text at 125 %.
import { layoutAt } from './layout.mjs';

layoutAt(1180, 760, { scale: 1.25 });
