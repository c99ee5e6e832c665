// The main screen's layout table (layout.mjs) at 860 x 680.
import { layoutAt } from './layout.mjs';

layoutAt(860, 680);
