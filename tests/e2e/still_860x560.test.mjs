// What a press meets (still.mjs) at 860 x 560.
import { stillAt } from './still.mjs';

stillAt();
